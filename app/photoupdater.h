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
struct TUpdateRequest {
    // The photos selected at the click, in list order.
    QStringList photos;
    // The photo the panel's values were read from, and what that file was when
    // the panel read it. Its unedited values may be written back into it; into
    // any other photo only what the user edited goes.
    QString shownPhoto;
    platform::FileIdentity shownIdentity;

    // The ticks of "Saving Information".
    bool saveGps = true;       // "Change GPS Coordinates"
    bool saveNotes = true;     // "Change Photo's Notes"
    bool saveKeywords = true;  // "Change Photo's Keywords"
    bool preserveDates = true; // "Preserved File Dates"

    // Which fields the user edited since the panel was last loaded from a photo:
    // typed, searched, dragged, right-clicked, "Update Map".
    bool gpsEdited = false;
    bool notesEdited = false;
    bool keywordsEdited = false;

    QString latitude, longitude; // as the panel shows them, in the user's locale
    QString notes, keywords;
    // The place fields, and whether they were looked up for this very position.
    // A place goes into a photo only together with this position.
    QString place, address, country;
    bool placeForPosition = false;

    // Whether a field goes into this photo: ticked, and edited or read from it.
    bool WritesGps(const QString& photo) const
    {
        return saveGps && HasPosition() && (gpsEdited || photo == shownPhoto);
    }
    // Whether the panel shows a position at all (both fields filled in).
    bool HasPosition() const { return !latitude.trimmed().isEmpty() && !longitude.trimmed().isEmpty(); }
    bool WritesNotes(const QString& photo) const { return saveNotes && (notesEdited || photo == shownPhoto); }
    bool WritesKeywords(const QString& photo) const
    {
        return saveKeywords && (keywordsEdited || photo == shownPhoto);
    }
    bool WritesPlace(const QString& photo) const { return placeForPosition && WritesGps(photo); }
};

// What became of one photo of a run.
struct TPhotoOutcome {
    enum class Kind {
        Updated,      // everything asked went in
        ToolFailed,   // our EXIF part went in, the tool's part did not (reason: its first error line)
        ToolMissing,  // our EXIF part went in; the tool's part was asked, but no tool lies beside the program
        Refused,      // nothing was written (reason: one line)
        NotAttempted, // the run was cancelled before this photo was written
        NothingToDo,  // nothing was asked of this photo
    };
    QString path;
    Kind kind = Kind::NotAttempted;
    QString reason;
};

struct TUpdateReport {
    std::vector<TPhotoOutcome> photos;
    bool cancelled = false;
    // "Change GPS" was asked, but the panel showed no position: none was written.
    bool noPosition = false;
    // The message that ends the run: "All Photos Updated", or every photo not
    // fully updated, grouped by what became of it.
    QString Text() const;
    bool AllUpdated() const;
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
