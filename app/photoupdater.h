#pragma once
// Writes what the information panel shows into the selected photos: position and
// notes into a regenerated EXIF block, and, when the external metadata tool lies
// beside the program, place, address, country, notes and keywords through that
// tool. File times can be kept across both writes.
//
// A plain class: the main window hands it the selected files and functions that
// read the panel and show progress, so that a test can run it without a window.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The panel's values, read afresh before each photo so that a change the user
// makes while the run waits between photos applies to the photos that follow.
struct TUpdateChoices {
    bool saveGps = true;       // "Change GPS Coordinates"
    bool saveNotes = true;     // "Change Photo's Notes"
    bool saveKeywords = true;  // "Change Photo's Keywords"
    bool preserveDates = true; // "Preserved File Dates", read once when the run starts
    QString latitude, longitude;
    QString notes, keywords;
    QString place, address, country;
};

class TPhotoUpdater {
public:
    enum class MessageKind {
        Info,        // a plain message box
        Failure,     // the application's error box: the run ended early
        ToolFailure, // a box titled "Error" with an exclamation icon, about the external tool
    };

    TPhotoUpdater();

    // The program's folder, with a trailing separator; the tool is looked for there.
    QString apppath;
    // The longest the external tool may run on one photo before it is stopped.
    int toolTimeoutMs = 120000;

    // The window's side. Unset progress functions do nothing; an unset message
    // function shows a real message box.
    std::function<TUpdateChoices()> readPanel;
    std::function<void(const QString&)> setStatus;
    std::function<void(int maximum)> setGaugeMaximum;
    std::function<void(int progress)> setGaugeProgress;
    std::function<void(bool shown)> setGaugeTextVisible;
    std::function<void()> stopBarTimer;
    std::function<void(MessageKind, const QString&)> showMessage;

    // The last command run by runcmdoutput1 and what it printed.
    QString mCommand;
    QStringList mArguments;
    QString mOutputs;

    // "exiftool.exe" on Windows, "exiftool" elsewhere.
    static QString ToolFileName();
    QString ToolPath() const;
    // The tool's arguments for one photo, each option one argument.
    static QStringList ToolArguments(const QString& photo, const TUpdateChoices& panel);

    // The click on "Update Photo": nothing without a ticked box of the three,
    // otherwise the first status text and, with photos selected, the run.
    void btnUpdatePhotoClick(const QStringList& selectedPhotos);
    void updatephotos(const QStringList& selectedPhotos);
    bool running() const { return fRunning; }

    // Runs program with arguments, without a shell and without a console window,
    // and returns its merged standard output and error. An empty program runs the
    // last command again. Work is not used.
    QString runcmdoutput1(const QString& program, const QStringList& arguments, const QString& work = QString());
    bool lastRunTimedOut() const { return fTimedOut; }
    // The tool's exit status of the last run; nullopt when it did not start or was stopped.
    std::optional<int> lastExitCode() const { return fExitCode; }

    // The text of a decimal number in the user's locale (the default QLocale).
    // Throws std::runtime_error with the message the user sees when it does not parse.
    static double ParseCoordinate(const QString& text);

private:
    // Returns False when the run must end.
    bool UpdateOnePhoto(const QString& path, bool preserve, QStringList& notUpdated);
    // The message of a position that cannot be written, or empty.
    static QString CheckPosition(const TUpdateChoices& panel);
    void Message(MessageKind kind, const QString& text);
    void Status(const QString& text);

    bool fRunning = false;
    bool fTimedOut = false;
    std::optional<int> fExitCode;
};
