#include "app/residenttool.h"

#include "platform/plaintext.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// How the tool reads an argument line ("-@"): it drops blanks at the line's
// start (space, tab, line feed, vertical tab, form feed, carriage return), a
// line ends at a line feed and loses the carriage returns before it, a line
// that starts with "#" is a comment, an empty line is no argument, and
// "-TAG= value" loses the one blank after "=". Everything else on a line,
// other control characters included, reaches the tool as it is.
bool IsToolBlank(QChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The codes the tool replaces by parts of the photo's name ("%d", "%-2f", ...)
// in the names that it takes as patterns: the output file (-o), the file tags
// come from (-tagsFromFile) and the file a value comes from ("<="). There is
// no way to write a plain "%" followed by one of them.
const QRegularExpression& NamePattern()
{
    static const QRegularExpression pattern(QStringLiteral("%[-+]?\\d*[.:]?\\d*[lu]?[dDfFeEtgso]"));
    return pattern;
}

// Why one argument line cannot carry name to the tool as it is, completing a
// sentence that starts with what the name is; empty when it can. A pattern is
// a name the tool reads for codes.
QString NameProblem(const QString& name, bool pattern)
{
    const QString cannot = QStringLiteral(", which cannot be handed to exiftool");
    if (name.isEmpty()) return QStringLiteral("is empty");
    if (name.contains(u'\n')) return QStringLiteral("holds a line break") + cannot;
    if (name.contains(u'\r')) return QStringLiteral("holds a carriage return") + cannot;
    if (name.contains(QChar(0))) return QStringLiteral("holds a NUL character, which no file name can hold");
    if (!QStringView(name).isValidUtf16())
        return QStringLiteral("holds text that is not valid Unicode") + cannot;
    if (IsToolBlank(name.front())) return QStringLiteral("starts with a blank, which exiftool would drop");
    if (name.front() == u'#')
        return QStringLiteral("starts with \"#\", which exiftool would take for a comment");
    if (pattern)
        if (const QRegularExpressionMatch code = NamePattern().match(name); code.hasMatch())
            return QStringLiteral("holds \"%1\", which exiftool would replace by a part of the photo's name")
                .arg(code.captured());
    return {};
}

// What the name given after option is, when the tool reads it as a pattern;
// empty for any other option.
QString PatternNameAfter(const QString& option)
{
    constexpr auto anyCase = QRegularExpression::CaseInsensitiveOption;
    static const QRegularExpression output(QStringLiteral("^-o(ut)?$"), anyCase);
    static const QRegularExpression source(QStringLiteral("^-(all|add)?tagsfromfile$"), anyCase);
    if (output.match(option).hasMatch()) return QStringLiteral("the name of exiftool's output file");
    if (source.match(option).hasMatch())
        return QStringLiteral("the name of the file exiftool copies tags from");
    return {};
}

} // namespace

TResidentTool::TResidentTool(QString program) : fProgram(std::move(program)) {}

TResidentTool::~TResidentTool() { Stop(); }

bool TResidentTool::Running() const { return fProcess && fProcess->state() == QProcess::Running; }

bool TResidentTool::ArgumentLines(const QStringList& arguments, const QString& folder, const QString& stem,
                                  QByteArray& lines, QStringList& files, QString* why)
{
    lines.clear();
    if (why) why->clear();
    const auto refuse = [why](const QString& reason) {
        if (why) *why = reason;
        return false;
    };
    QString patternName; // what the next argument is, when the tool reads it as a pattern
    for (const QString& argument : arguments) {
        const QString named = std::exchange(patternName, PatternNameAfter(argument));
        QString line = argument;
        const qsizetype equals = argument.indexOf(u'=');
        if (!named.isEmpty() || !argument.startsWith(u'-')) {
            // A file name, or an option's word ("filename=UTF8"), must reach the
            // tool as it is, or not at all.
            if (const QString problem = NameProblem(argument, !named.isEmpty()); !problem.isEmpty())
                return refuse((named.isEmpty() ? QStringLiteral("its file name ") : named + u' ') + problem);
        } else if (equals > 0 && argument[equals - 1] == u'<') {
            // "-TAG<=FILE": the value comes from the file named.
            if (const QString problem = NameProblem(argument.mid(equals + 1), true); !problem.isEmpty())
                return refuse(QStringLiteral("the name of exiftool's value file ") + problem);
        } else if (equals > 0) {
            const QString value = argument.mid(equals + 1);
            if (!QStringView(value).isValidUtf16())
                return refuse(QStringLiteral("a value holds text that is not valid Unicode, which cannot be "
                                             "handed to exiftool"));
            const bool inFile = value.contains(u'\n') || value.contains(u'\r') ||
                                (!value.isEmpty() && IsToolBlank(value.front()));
            if (inFile) {
                const QString valueFile =
                    folder + QStringLiteral("/%1-%2").arg(stem, QString::number(files.size() + 1));
                if (const QString problem = NameProblem(valueFile, true); !problem.isEmpty())
                    return refuse(QStringLiteral("the name of exiftool's value file ") + problem);
                QFile file(valueFile);
                if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                    return refuse(QStringLiteral("a file for exiftool's values could not be made: ") +
                                  file.errorString());
                files << valueFile;
                const QByteArray bytes = value.toUtf8();
                if (file.write(bytes) != bytes.size() || !file.flush())
                    return refuse(QStringLiteral("a file for exiftool's values could not be written: ") +
                                  file.errorString());
                line = argument.left(equals) + QStringLiteral("<=") + QDir::toNativeSeparators(valueFile);
            }
        }
        // Tag names and options are this program's own; one that a line could
        // not carry whole is refused all the same.
        if (line.contains(u'\n') || line.contains(u'\r') || !QStringView(line).isValidUtf16())
            return refuse(QStringLiteral("an option for exiftool cannot be handed to it whole"));
        lines += line.toUtf8() + '\n';
    }
    return true;
}

bool TResidentTool::Start()
{
    fProcess = std::make_unique<QProcess>();
    fProcess->setProcessChannelMode(QProcess::MergedChannels);
#ifndef _WIN32
    const pid_t parent = ::getpid();
    fProcess->setChildProcessModifier([parent] {
        // A group of its own, so that the processes the tool starts end with it.
        ::setpgid(0, 0);
#ifdef __linux__
        // The tool is killed when this program dies, however it dies: at the
        // end of its input the tool would wait for more for ever. (When the
        // thread that started it ends, too: the object lives in one thread.)
        // Should this program have died before the request was made, the tool
        // has another parent already, and must not start at all. (Processes
        // the tool starts itself are not covered; it starts none for a JPEG.)
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
#endif
    });
#endif
    // On Windows the same would come from a job object that kills its processes
    // when its last handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), held by
    // this program, with the tool started suspended and put into it first.
    fProcess->start(fProgram, {QStringLiteral("-stay_open"), QStringLiteral("True"), QStringLiteral("-@"),
                               QStringLiteral("-")});
    if (!fProcess->waitForStarted(30000)) {
        End();
        return false;
    }
    fGroup = fProcess->processId();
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
    End();
}

void TResidentTool::End()
{
    if (!fProcess) return;
#ifndef _WIN32
    // The group keeps its number while any process is in it, so the number
    // cannot name another program's group before the group is empty.
    if (fGroup > 0) {
        // Asked first, so that the tool can remove files it was writing;
        // forced, for the tool and for every process it left.
        if (fProcess->state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(fGroup), SIGTERM);
            fProcess->waitForFinished(2000);
        }
        ::kill(-static_cast<pid_t>(fGroup), SIGKILL);
    }
#endif
    if (fProcess->state() != QProcess::NotRunning) fProcess->kill();
    fProcess->waitForFinished(-1);
    fProcess.reset();
    fGroup = 0;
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
    // What it prints may hold terminal colours and titles, none of which
    // belongs in a reason shown to the user; its lines end in "\n" alone,
    // whatever system it runs on.
    result.output = QString::fromStdString(platform::PlainLines(std::string_view(kept.constData(), kept.size())));
    result.output.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.output.replace(u'\r', u'\n');
    // A tool that ended by itself may have left processes in its group.
    if (result.status != Result::Status::Done) End();
    return result;
}
