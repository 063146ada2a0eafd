#pragma once
// Writes what the user asked at the click on "Update Photo" into the photos
// selected at that click: position and notes into a regenerated EXIF block, and,
// when the external metadata tool lies beside the program, place, address,
// country, notes and keywords through one resident run of that tool.
//
// Each photo is replaced once: the tool writes its result into the run's private
// folder (never over the photo), our EXIF block goes into those bytes (the
// photo's own EXIF segments, byte for byte, when neither position nor notes are
// asked), the result is checked against the photo as it was read, and it takes
// the photo's place in one synced rename while the photo is locked against other
// writers.
//
// A plain class without a window: the window builds the request, runs Run() on a
// worker thread and shows the report; a test runs it directly.
#include "metadata/iptc.h"
#include "platform/safefile.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TIOParams;
class TResidentTool;

// Everything one "Update Photo" click asked for, taken from the window once, at
// the click. Nothing the user does afterwards changes it.
//
// Only what the user edited is written, into every selected photo alike, the
// shown one included: a field the user did not edit is never written, so that
// nothing the panel cannot show whole (a keyword holding a comma, XMP-only
// keywords, a UserComment apart from the description) is rewritten from it. A
// photo that holds a value already (the one shown, whose value the user typed
// again to give it to the others) is not rewritten for it.
struct TUpdateRequest {
    // The photos selected at the click, in list order.
    QStringList photos;
    // The photo the panel's values were read from, and what that file was when
    // the panel read it: when it has changed since, its panel is stale.
    QString shownPhoto;
    platform::FileIdentity shownIdentity;

    // The ticks of "Saving Information".
    bool saveGps = true;       // "Change GPS Coordinates"
    bool saveNotes = true;     // "Change Photo's Notes"
    bool saveKeywords = true;  // "Change Photo's Keywords"
    bool preserveDates = true; // "Preserved File Dates"

    // Which fields the user edited since the panel was last loaded from a photo:
    // typed in (also back to what was loaded), or, for the position, searched,
    // dragged, right-clicked or confirmed with "Update Map", and for the notes
    // emptied with "Clear Notes". Keywords: the list adds or takes out one.
    bool gpsEdited = false;
    bool notesEdited = false;
    bool keywordsEdited = false;
    // Place, address and country typed in: each goes into every photo as typed,
    // with or without a position, whatever is ticked.
    bool placeEdited = false, addressEdited = false, countryEdited = false;

    QString latitude, longitude; // as the panel shows them, in the user's number format
    QString notes;
    // The keywords as edits of each photo's own list: those the user added to
    // the panel's list go into every photo, those removed leave every photo;
    // each photo's other keywords stay.
    QStringList keywordsAdded, keywordsRemoved;
    // The place fields. Those the user did not type in go with the position:
    // when placeForPosition, they hold the place looked up for this very
    // position, and are written with it; otherwise no place is known for it,
    // and a photo's old place goes when the position is written, so that it
    // never stands beside a position it does not belong to.
    QString place, address, country;
    bool placeForPosition = false;
    // The position's place is still being looked up (a click waits for it).
    bool lookingUpPlace = false;

    // The place fields, in the order they are always named.
    enum class PlaceField { Place, Address, Country };
    static constexpr PlaceField kPlaceFields[] = {PlaceField::Place, PlaceField::Address, PlaceField::Country};
    bool Typed(PlaceField field) const;
    // The field's text, trimmed.
    QString Value(PlaceField field) const;

    // Whether the panel shows a position at all (both fields filled in).
    bool HasPosition() const { return !latitude.trimmed().isEmpty() && !longitude.trimmed().isEmpty(); }
    // Whether a field goes into the photos: ticked and edited.
    bool WritesGps() const { return saveGps && gpsEdited && HasPosition(); }
    bool WritesNotes() const { return saveNotes && notesEdited; }
    bool WritesKeywords() const;
    bool WritesTypedPlace() const { return placeEdited || addressEdited || countryEdited; }
    // Whether the field goes into the photos that take it: typed, or going with
    // the position (its place looked up, or the old one taken away).
    bool WritesPlace(PlaceField field) const { return Typed(field) || WritesGps(); }
    // Nothing is ticked and edited: the click touches no file.
    bool NothingToWrite() const { return !WritesGps() && !WritesNotes() && !WritesKeywords() && !WritesTypedPlace(); }
    // What a click would write, for the window to show before it: "Will write:
    // position, place, notes → 3 photos", "Nothing to write", or why the
    // position cannot be written.
    QString WillWriteText() const;
};

// What became of one photo of a run.
struct TPhotoOutcome {
    enum class Kind {
        Updated,      // everything asked went in, or the photo held it already (then it was not written)
        Warned,       // written, but the tool or the file system warned (reason: "written with a warning: …")
        ToolFailed,   // the tool's part did not go in (reason: why, from its output or its read-back); our
                      // EXIF part did, when one was asked (Written())
        ToolMissing,  // the tool's part was asked, but no tool lies beside the program; our EXIF part
                      // went in, when one was asked (Written())
        Refused,      // nothing was written (reason: one line)
        NotAttempted, // the run was cancelled before this photo was written
        NothingToDo,  // nothing was asked of this photo
    };
    QString path;
    Kind kind = Kind::NotAttempted;
    QString reason;
    // The fields written into the photo, and those asked of it that were not,
    // by name ("position", "place", "address", "country", "notes", "the notes'
    // XMP copy", "keywords"); a field the photo held already is in neither.
    QStringList written, notWritten;
    // The position went in without a place, as none is known for it: the
    // photo's old place was taken away.
    bool placeRemoved = false;
    // The file as it was read for the update, and the file that took its place;
    // after.valid only when the photo was written. The window takes its own
    // write for what it is, not for another program's change.
    platform::FileIdentity before, after;

    bool Written() const { return after.valid; }
    // Whether the photo holds everything asked of it now.
    bool Done() const { return kind == Kind::Updated || kind == Kind::Warned; }
};

struct TUpdateReport {
    std::vector<TPhotoOutcome> photos;
    bool cancelled = false;
    // "Change GPS" was asked with an edited position, but the panel showed none:
    // none was written.
    bool noPosition = false;
    // The message that ends the run: "All Photos Updated", "Nothing to write",
    // or every photo not fully updated, grouped by what became of it.
    QString Text() const;
    // Every photo got everything asked, with nothing to tell: no warning, no
    // note, no cancel. False when nothing was asked at all.
    bool AllUpdated() const;
    // Whether a photo was refused or the tool did not write its part into one
    // (the message then carries an error icon); a cancelled run, a warning, a
    // missing tool or a note is no failure.
    bool Failed() const;
};

class TPhotoUpdater {
public:
    TPhotoUpdater();
    ~TPhotoUpdater();
    TPhotoUpdater(const TPhotoUpdater&) = delete;
    TPhotoUpdater& operator=(const TPhotoUpdater&) = delete;

    // The program's folder, with a trailing separator; the tool is looked for there.
    QString apppath;
    // The longest the tool may work on one photo before it and every process it
    // started are stopped; a new tool serves the photos that follow.
    int toolTimeoutMs = 120000;
    // The run's private folder (the tool's output, values too long for a line).
    static constexpr const char* kRunFolderPrefix = "vellimap-update-";

    // Called before each photo, from the thread that runs Run().
    std::function<void(int index, int count, const QString& photo)> onProgress;

    // Whether the tool lies beside the program.
    bool ToolPresent() const;
    // "exiftool.exe" on Windows, "exiftool" elsewhere.
    static QString ToolFileName();
    QString ToolPath() const;

    // Why the request cannot start at all, in one line (nothing ticked, no
    // photo, a position that cannot be written, a keyword IPTC cannot hold,
    // notes no EXIF block can hold); empty when it can.
    static QString CheckRequest(const TUpdateRequest& request);
    // The most bytes of UTF-8 an IPTC keyword holds.
    static constexpr int kMaxKeywordBytes = 64;
    // The most bytes the notes may take in the EXIF block (ImageDescription and
    // UserComment as our writer stores them): an APP1 segment's payload less
    // room for the rest of a typical block. A photo whose own block leaves less
    // room is refused when it is written.
    static constexpr int kMaxNotesBytes = 65533 - 16 * 1024;

    // Runs the request, one photo after another, until done or cancel is set.
    // The photo in hand is finished first, unless the tool is still working on
    // it: then the tool is ended and the photo left as it was (its update is
    // one replace at the end, so nothing of it is half written). Never throws; every photo gets an
    // outcome. May run on any thread, one run per object at a time.
    TUpdateReport Run(const TUpdateRequest& request, const std::atomic<bool>* cancel = nullptr);

    // The tool's arguments for one photo, each option one argument, the photo
    // (its resolved name) first and output last ("-o", output). The notes go
    // into XMP dc:description, and into an XMP UserComment the photo holds (its
    // EXIF block is ours: the tool is not asked to touch it). Keywords are edits
    // of the photo's own list: each removed one is taken out, each added one
    // taken out and put in (so it is never there twice), in IPTC and, when the
    // photo holds one, in XMP dc:subject; every other keyword stays. The IPTC
    // block keeps the character set it has, so that no other text of it changes
    // meaning (see TIptcCharset): added keywords go in as its own texts are; a
    // block that declares none and holds only ASCII is declared UTF-8 when an
    // added keyword needs it. Nothing of the keywords goes in when the block
    // cannot hold one of them (KeywordsRefused). Empty when the tool has nothing
    // to write into this photo.
    struct ToolFacts {
        // The character set of the photo's IPTC texts, over all its IPTC copies.
        TIptcCharset iptcCharset = TIptcCharset::Open;
        // The photo's IPTC keywords: as this program shows them, and as the tool
        // reads them in that character set (a keyword is taken out as the tool
        // reads it).
        struct Keyword {
            QString shown, asTool;
        };
        std::vector<Keyword> keywords;
        // The photo holds keywords in XMP dc:subject too; a UserComment in XMP
        // too; a Photoshop digest of its IPTC block.
        bool xmpSubject = false;
        bool xmpUserComment = false;
        bool iptcDigest = false;
    };
    // What the photo read into params holds that decides its tool arguments.
    static ToolFacts FactsOf(const TIOParams& params);
    // What the tool writes into one photo: the place fields asked (an empty
    // text takes the tag out), the notes' XMP copy, the request's keyword edits.
    struct ToolWrite {
        std::optional<QString> place, address, country;
        bool notes = false;
        bool keywords = false;
        bool IsEmpty() const { return !place && !address && !country && !notes && !keywords; }
    };
    // Why the request's keywords do not go into this photo, in one line: an
    // added keyword its IPTC block cannot hold without another of its texts
    // changing meaning. Empty when they go in.
    static QString KeywordsRefused(const TUpdateRequest& request, const ToolFacts& facts);
    static QStringList ToolArguments(const QString& photo, const QString& output, const TUpdateRequest& request,
                                     const ToolWrite& write, const ToolFacts& facts);

    // Whether the tool's output holds what it was asked to write, as this
    // program reads it back: the keywords added there, those taken out gone,
    // the place fields and the notes' XMP copy equal to what was asked. Empty
    // when it does; otherwise what is missing, in a phrase ("exiftool did not
    // write the keyword "river"").
    static QString MissingFromToolOutput(const TIOParams& output, const TUpdateRequest& request,
                                         const ToolWrite& write);

    // The text of a decimal number in the user's number format (platform/numbertext.h).
    // Throws std::runtime_error with the message the user sees when it does not parse.
    static double ParseCoordinate(const QString& text);

private:
    TPhotoOutcome UpdateOnePhoto(const TUpdateRequest& request, const QString& path, int index,
                                 const std::atomic<bool>* cancel);

    std::unique_ptr<TResidentTool> fTool;
    struct RunFolder;
    std::unique_ptr<RunFolder> fFolder;
};
