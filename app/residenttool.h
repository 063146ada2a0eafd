#pragma once
// The external metadata tool kept running for many commands ("-stay_open True
// -@ -"): started once, fed one command's arguments at a time on its standard
// input, each command ending at its own "{readyN}" line. Starting the tool costs
// far more than one photo's write, so a run over many photos starts it once.
//
// Arguments travel on the tool's standard input, never on a command line, one
// line each, and no byte of them is changed on the way. A value that a line
// cannot carry as it is (a line break, a blank where the tool drops blanks)
// goes into a file of its own in a folder the caller names, read by the tool
// ("-TAG<=FILE"). A file name that a line cannot carry is refused, never cut:
// a cut name would be another file. So is a name the tool would read as a
// pattern ("%f" in the output file's name).
//
// The tool runs in a process group of its own (on POSIX systems), and the
// group is ended whenever the tool ends: when it is stopped, when a command
// outlives its time limit or is cancelled, and when the tool ends by itself.
// On Linux the tool is also killed when this program dies, as at the end of its
// input it would wait for more for ever. Output is kept only up to a cap, and
// comes back as plain text.
//
// Not thread-safe: one thread uses an object, and it must be a thread that Qt
// knows (the main thread or a QThread), and that outlives the object.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QProcess;

class TResidentTool {
public:
    explicit TResidentTool(QString program);
    // Asks the tool to end, then ends its group.
    ~TResidentTool();
    TResidentTool(const TResidentTool&) = delete;
    TResidentTool& operator=(const TResidentTool&) = delete;

    struct Result {
        enum class Status {
            Done,       // the tool answered this command; see output
            NotStarted, // the tool could not be started
            TimedOut,   // the command outlived the time limit; the tool was ended
            Died,       // the tool ended before it answered
            Cancelled,  // cancel was set while the tool worked; the tool was ended
        };
        Status status = Status::NotStarted;
        // What the tool printed for this command (both channels), its last
        // maxOutput bytes, as plain text (platform::PlainLines): lines separated
        // by "\n", without terminal escape sequences or other control characters.
        QString output;
        qint64 outputSize = 0; // bytes printed in all
    };

    // The lines of one command's arguments, every character kept. Values that
    // need a file of their own are written into folder, named after stem. False
    // when an argument cannot be given whole (a file name with a line break) or
    // a file cannot be written; why (when given) then receives the reason, a
    // phrase that follows the photo's name ("its file name holds a line break,
    // which cannot be handed to exiftool"). files receives the files made, for
    // the caller to remove once the command has run, also after a refusal.
    static bool ArgumentLines(const QStringList& arguments, const QString& folder, const QString& stem,
                              QByteArray& lines, QStringList& files, QString* why = nullptr);

    // Runs one command given as ArgumentLines made it. Setting cancel (when
    // given) ends the tool without waiting for its answer.
    Result Execute(const QByteArray& lines, int timeoutMs, const std::atomic<bool>* cancel = nullptr);

    // How much of a command's output is kept.
    qsizetype maxOutput = 64 * 1024;

    // Whether a tool is running now.
    bool Running() const;

private:
    bool Start();
    void Stop();
    // Ends the tool, if it still runs, and every process left in its group.
    void End();

    QString fProgram;
    std::unique_ptr<QProcess> fProcess;
    // The tool's process group: its process id, kept after the tool has ended,
    // as processes it started may still be in the group.
    qint64 fGroup = 0;
    quint64 fCommand = 0;
};
