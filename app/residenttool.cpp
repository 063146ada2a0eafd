#include "app/residenttool.h"

#include <QDeadlineTimer>
#include <QProcess>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// Ends the tool and every process of its group: asked first, then forced.
void EndProcessGroup(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) return;
#ifndef _WIN32
    // The group's number is the tool's process id; it stays the tool's while the
    // tool runs, and while any process of the group is left.
    const auto group = static_cast<pid_t>(process.processId());
    if (group > 0) ::kill(-group, SIGTERM);
    process.waitForFinished(2000);
    if (group > 0) ::kill(-group, SIGKILL);
#else
    process.kill();
#endif
    process.waitForFinished(-1);
}

} // namespace

TResidentTool::TResidentTool(QString program) : fProgram(std::move(program)) {}

TResidentTool::~TResidentTool() { Stop(); }

bool TResidentTool::Running() const { return fProcess && fProcess->state() == QProcess::Running; }

QByteArray TResidentTool::ArgumentLine(const QString& argument)
{
    // "#[CSTR]" makes the tool read the rest of the line as a C string: line
    // breaks, tabs, backslashes and leading or trailing blanks all survive,
    // and a value can never start a line of its own.
    QByteArray line = "#[CSTR]";
    for (const char c : argument.toUtf8()) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default:
            // Other control characters have no escape the tool knows; they
            // carry nothing a photo's text needs.
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) line += c;
        }
    }
    return line;
}

bool TResidentTool::Start()
{
    fProcess = std::make_unique<QProcess>();
    fProcess->setProcessChannelMode(QProcess::MergedChannels);
#ifndef _WIN32
    // A group of its own, so that the processes the tool starts end with it.
    fProcess->setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    fProcess->start(fProgram, {QStringLiteral("-stay_open"), QStringLiteral("True"), QStringLiteral("-@"),
                               QStringLiteral("-")});
    if (!fProcess->waitForStarted(30000)) {
        EndProcessGroup(*fProcess);
        fProcess.reset();
        return false;
    }
    return true;
}

void TResidentTool::Stop()
{
    if (!fProcess) return;
    if (fProcess->state() == QProcess::Running) {
        fProcess->write("-stay_open\nFalse\n");
        fProcess->waitForBytesWritten(1000);
        fProcess->closeWriteChannel();
        fProcess->waitForFinished(2000);
    }
    EndProcessGroup(*fProcess);
    fProcess.reset();
}

TResidentTool::Result TResidentTool::Execute(const QStringList& arguments, int timeoutMs)
{
    Result result;
    if (!Running()) {
        Stop();
        if (!Start()) return result;
    }
    const QDeadlineTimer deadline(timeoutMs);

    // Each command's answer ends at a line of its own number; an answer left
    // over from a command that was given up on can never end this one.
    const QByteArray number = QByteArray::number(++fCommand);
    QByteArray input;
    for (const QString& argument : arguments) input += ArgumentLine(argument) + '\n';
    input += "-execute" + number + '\n';
    const QByteArray marker = "{ready" + number + "}";

    fProcess->write(input);
    // What was read so far; cut to its last maxOutput bytes, but always with
    // enough of its end to find the marker that may straddle two reads.
    QByteArray kept;
    qsizetype searchFrom = 0;
    for (;;) {
        const QByteArray chunk = fProcess->readAll();
        if (!chunk.isEmpty()) {
            result.outputSize += chunk.size();
            kept += chunk;
            const qsizetype found = kept.indexOf(marker, searchFrom);
            if (found >= 0 && (found == 0 || kept[found - 1] == '\n')) {
                kept.truncate(found);
                if (kept.size() > maxOutput) kept.remove(0, kept.size() - maxOutput);
                result.status = Result::Status::Done;
                break;
            }
            const qsizetype limit = std::max(maxOutput, marker.size() + 1);
            if (kept.size() > limit) kept.remove(0, kept.size() - limit);
            searchFrom = std::max<qsizetype>(0, kept.size() - marker.size() - 1);
            continue;
        }
        if (fProcess->state() != QProcess::Running) {
            result.status = Result::Status::Died;
            break;
        }
        if (deadline.hasExpired()) {
            result.status = Result::Status::TimedOut;
            break;
        }
        fProcess->waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 200)));
    }
    if (kept.size() > maxOutput) kept.remove(0, kept.size() - maxOutput);
    result.output = QString::fromUtf8(kept);
    if (result.status != Result::Status::Done) {
        EndProcessGroup(*fProcess);
        fProcess.reset();
    }
    return result;
}
