#include "app/residenttool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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

bool TResidentTool::ArgumentLines(const QStringList& arguments, const QString& folder, const QString& stem,
                                  QByteArray& lines, QStringList& files)
{
    lines.clear();
    for (const QString& argument : arguments) {
        QString arg;
        arg.reserve(argument.size());
        // Other control characters carry nothing a photo's text needs, and some
        // would end or break the line.
        for (const QChar c : argument)
            if (c.unicode() >= 0x20 ? c.unicode() != 0x7F : (c == u'\t' || c == u'\n' || c == u'\r')) arg += c;
        // The tool drops blanks at a line's start and one blank after "=", and
        // a line ends at a line break.
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        const bool asItIs = !arg.contains(QLatin1Char('\n')) && !arg.contains(QLatin1Char('\r')) &&
                            !arg.isEmpty() && !arg.front().isSpace() && !arg.startsWith(QLatin1Char('#')) &&
                            !(arg.startsWith(QLatin1Char('-')) && equals >= 0 && equals + 1 < arg.size() &&
                              arg[equals + 1].isSpace());
        if (!asItIs) {
            // Only a tag's value can move into a file.
            if (!arg.startsWith(QLatin1Char('-')) || equals < 0) return false;
            const QString valueFile = folder + QStringLiteral("/%1-%2").arg(stem).arg(files.size() + 1);
            files << valueFile;
            QFile file(valueFile);
            const QByteArray value = arg.mid(equals + 1).toUtf8();
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(value) != value.size() ||
                !file.flush())
                return false;
            arg = arg.left(equals) + QStringLiteral("<=") + QDir::toNativeSeparators(valueFile);
        }
        lines += arg.toUtf8() + '\n';
    }
    return true;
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

TResidentTool::Result TResidentTool::Execute(const QByteArray& lines, int timeoutMs, const std::atomic<bool>* cancel)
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
    const QByteArray input = lines + "-execute" + number + '\n';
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
        if (cancel && cancel->load()) {
            result.status = Result::Status::Cancelled;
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
