#pragma once
// Writes what the user asked at the click on "Update Photo" into the photos
// selected at that click: position and notes into a regenerated EXIF block, and,
// when the external metadata tool lies beside the program, place, address,
// country, notes and keywords through one resident run of that tool.
//
// Each photo is replaced once: the tool writes its result into the run's private
// folder (never over the photo), our EXIF block goes into those bytes, the result
// is checked against the photo as it was read, and it takes the photo's place in
// one synced rename while the photo is locked against other writers.
//
// A plain class without a window: the window builds the request, runs Run() on a
// worker thread and shows the report; a test runs it directly.
#include "platform/safefile.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class TResidentTool;

// Everything one "Update Photo" click asked for, taken from the window once, at
// the click. Nothing the user does afterwards changes it.
//
// Only what the user edited is written, into every selected photo alike, the
// shown one included: a field the user did not edit is never written, so that
// nothing the panel cannot show whole (a keyword holding a comma, XMP-only
// keywords, a UserComment apart from the description) is rewritten from it.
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

    // Which fields the user edited since the panel was last loaded from a photo.
    // Position: typed to another value, searched, dragged, right-clicked, or
    // confirmed with "Update Map". Notes and keywords: their text differs from
    // what the panel loaded.
    bool gpsEdited = false;
    bool notesEdited = false;
    bool keywordsEdited = false;

    QString latitude, longitude; // as the panel shows them, in the user's number format
    QString notes;
    // The keywords as edits of each photo's own list: those the user added to
    // the panel's list go into every photo, those removed leave every photo;
    // each photo's other keywords stay.
    QStringList keywordsAdded, keywordsRemoved;
    // The place fields, and whether they were looked up for this very position.
    // A place goes into a photo only together with this position.
    QString place, address, country;
    bool placeForPosition = false;

    // Whether the panel shows a position at all (both fields filled in).
    bool HasPosition() const { return !latitude.trimmed().isEmpty() && !longitude.trimmed().isEmpty(); }
    // Whether a field goes into the photos: ticked and edited.
    bool WritesGps() const { return saveGps && gpsEdited && HasPosition(); }
    bool WritesNotes() const { return saveNotes && notesEdited; }
    bool WritesKeywords() const
    {
        return saveKeywords && keywordsEdited && !(keywordsAdded.isEmpty() && keywordsRemoved.isEmpty());
    }
    bool WritesPlace() const { return placeForPosition && WritesGps(); }
    // Nothing is ticked and edited: the click touches no file.
    bool NothingToWrite() const { return !WritesGps() && !WritesNotes() && !WritesKeywords(); }
    // What a click would write, for the window to show before it: "Will write:
    // position, notes → 3 photos", or "Nothing to write".
    QString WillWriteText() const;
};

// What became of one photo of a run.
struct TPhotoOutcome {
    enum class Kind {
        Updated,      // everything asked went in
        Warned,       // written, but the tool or the file system warned (reason: "written with a warning: …")
        ToolFailed,   // our EXIF part went in, the tool's part did not (reason: its first error line)
        ToolMissing,  // our EXIF part went in; the tool's part was asked, but no tool lies beside the program
        Refused,      // nothing was written (reason: one line)
        NotAttempted, // the run was cancelled before this photo was written
        NothingToDo,  // nothing was asked of this photo
    };
    QString path;
    Kind kind = Kind::NotAttempted;
    QString reason;
    // The position went in, but without a place: none had been looked up for it.
    bool placeNotLookedUp = false;
    // The file as it was read for the update, and the file that took its place;
    // after.valid only when the photo was written. The window takes its own
    // write for what it is, not for another program's change.
    platform::FileIdentity before, after;

    bool Written() const { return after.valid; }
};

struct TUpdateReport {
    std::vector<TPhotoOutcome> photos;
    bool cancelled = false;
    // "Change GPS" was asked with an edited position, but the panel showed none:
    // none was written.
    bool noPosition = false;
    // The message that ends the run: "All Photos Updated", or every photo not
    // fully updated, grouped by what became of it.
    QString Text() const;
    bool AllUpdated() const;
    // Whether anything failed or was refused (the message then carries an
    // error icon); a cancelled run or a note is no failure.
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
    // The most of the tool's output that is kept per photo.
    static constexpr qsizetype kMaxToolOutput = 64 * 1024;

    // Called before each photo, from the thread that runs Run().
    std::function<void(int index, int count, const QString& photo)> onProgress;

    // Whether the tool lies beside the program.
    bool ToolPresent() const;
    // "exiftool.exe" on Windows, "exiftool" elsewhere.
    static QString ToolFileName();
    QString ToolPath() const;

    // Why the request cannot start at all, in one line (nothing ticked, no
    // photo, a position that cannot be written); empty when it can.
    static QString CheckRequest(const TUpdateRequest& request);

    // Runs the request, one photo after another, until done or cancel is set.
    // The photo in hand is finished first, unless the tool is still working on
    // it: then the tool is ended and the photo left as it was (its update is
    // one replace at the end, so nothing of it is half written). Never throws; every photo gets an
    // outcome. May run on any thread, one run per object at a time.
    TUpdateReport Run(const TUpdateRequest& request, const std::atomic<bool>* cancel = nullptr);

    // The tool's arguments for one photo, each option one argument, the photo
    // (its resolved name) first and output last ("-o", output). Keywords go one
    // by one, as the keyword field splits them, written as UTF-8 IPTC with 1:90
    // declaring it, and also as XMP dc:subject when the photo holds one. With
    // latinIptc (the photo's other IPTC texts are undeclared Latin bytes) those
    // texts are rewritten as UTF-8, so that they keep their letters under the
    // declaration. Empty when the tool has nothing to write into this photo.
    struct ToolFacts {
        bool latinIptc = false;
        bool xmpSubject = false;
        bool iptcDigest = false;
    };
    static QStringList ToolArguments(const QString& photo, const QString& output, const TUpdateRequest& request,
                                     const QString& requestPhoto, const ToolFacts& facts);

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
