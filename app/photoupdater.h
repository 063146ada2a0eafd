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

class QProcess;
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
    // The longest the external tool may run on one photo before it and every
    // process it started are stopped.
    int toolTimeoutMs = 120000;
    // The most of the tool's output that is kept: its last bytes.
    static constexpr qsizetype kMaxToolOutput = 64 * 1024;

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
    // The tool's arguments for one photo, each option one argument, the photo
    // first. Keywords go one by one, as the keyword field splits them, written as
    // UTF-8 IPTC with 1:90 declaring it. With latinIptc (the photo's other IPTC
    // texts are undeclared Latin bytes) those texts are rewritten as UTF-8, so that
    // they keep their letters under the declaration.
    static QStringList ToolArguments(const QString& photo, const TUpdateChoices& panel,
                                     bool latinIptc = false);
    // The arguments of the tool's command line for ToolArguments: every argument
    // but the photo moves into an argument file in folder ("-@ FILE"), so that no
    // value meets a limit of the command line; a value that an argument file line
    // cannot hold as it is (a line break, a leading blank) goes into a file of its
    // own, read by the tool ("-TAG<=FILE"). Empty when folder cannot be written.
    static QStringList ToolCommandLine(const QStringList& toolArguments, const QString& folder);

    // The click on "Update Photo": nothing without a ticked box of the three,
    // otherwise the first status text and, with photos selected, the run.
    void btnUpdatePhotoClick(const QStringList& selectedPhotos);
    void updatephotos(const QStringList& selectedPhotos);
    bool running() const { return fRunning; }

    // Runs program with arguments, without a shell and without a console window,
    // and returns its merged standard output and error. An empty program runs the
    // last command again. Work is not used.
    QString runcmdoutput1(const QString& program, const QStringList& arguments, const QString& work = QString());
    // Of the output, only the last kMaxToolOutput bytes are kept. The program
    // runs in a process group of its own (on POSIX systems); at the time limit
    // the whole group is ended.
    bool lastRunTimedOut() const { return fTimedOut; }
    // The tool's exit status of the last run; nullopt when it did not start or was stopped.
    std::optional<int> lastExitCode() const { return fExitCode; }
    // How many bytes the tool printed in all in the last run.
    qint64 lastOutputSize() const { return fOutputSize; }

    // The text of a decimal number in the user's locale (the default QLocale).
    // Throws std::runtime_error with the message the user sees when it does not parse.
    static double ParseCoordinate(const QString& text);

private:
    enum class ToolOutcome { NotThere, Written, Failed, Stopped };
    // Returns False when the run must end.
    bool UpdateOnePhoto(const QString& path, bool preserve, QStringList& notUpdated);
    // Runs the tool beside the program on one photo; failure tells why it failed.
    ToolOutcome RunTool(const QString& path, const TUpdateChoices& panel, bool latinIptc, QString& failure);
    // The message that ends a run: what was and was not written.
    QString RunReport(const QStringList& notUpdated, const TUpdateChoices& panel) const;
    // The message of a position that cannot be written, or empty.
    static QString CheckPosition(const TUpdateChoices& panel);
    // Ends the tool and every process of its group: asked first, then forced.
    static void EndProcessGroup(QProcess& process);
    void Message(MessageKind kind, const QString& text);
    void Status(const QString& text);

    bool fRunning = false;
    bool fTimedOut = false;
    bool fStarted = false;
    std::optional<int> fExitCode;
    qint64 fOutputSize = 0;
    // Photos whose EXIF block was written but whose tool run failed, each with the reason.
    QStringList fToolFailed;
};
