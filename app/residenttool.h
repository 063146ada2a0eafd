#pragma once
// The external metadata tool kept running for many commands ("-stay_open True
// -@ -"): started once, fed one command's arguments at a time on its standard
// input, each command ending at its own "{readyN}" line. Starting the tool costs
// far more than one photo's write, so a run over many photos starts it once.
//
// Arguments travel on the tool's standard input, never on a command line, one
// line each. A value that a line cannot carry as it is (a line break, a blank
// where the tool drops blanks) goes into a file of its own in a folder the
// caller names, read by the tool ("-TAG<=FILE"). The tool runs in a process
// group of its own (on POSIX systems); a command that outlives its time limit
// ends the whole group, and the next command starts a new tool. Output is kept
// only up to a cap.
//
// Not thread-safe: one thread uses an object, and it must be a thread that Qt
// knows (the main thread or a QThread).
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
        // maxOutput bytes, as UTF-8 text.
        QString output;
        qint64 outputSize = 0; // bytes printed in all
    };

    // The lines of one command's arguments. Control characters other than tab,
    // line feed and carriage return are dropped from values. Values that need a
    // file of their own are written into folder, named after stem. False when
    // an argument cannot be given at all (a file name with a line break) or a
    // file cannot be written. files receives the files made, for the caller
    // to remove once the command has run.
    static bool ArgumentLines(const QStringList& arguments, const QString& folder, const QString& stem,
                              QByteArray& lines, QStringList& files);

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

    QString fProgram;
    std::unique_ptr<QProcess> fProcess;
    quint64 fCommand = 0;
};
