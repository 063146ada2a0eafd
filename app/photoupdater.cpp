#include "app/photoupdater.h"

#include "app/appdialogs.h"
#include "metadata/imageio.h"
#include "platform/codepage.h"
#include "platform/filetimes.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace {

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

bool WriteWhole(const QString& fileName, const QByteArray& bytes)
{
    QSaveFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// Why the tool failed, from its output: its first error line, short and plain.
QString FailureReason(const QString& output, const std::optional<int>& exitCode)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("Error"))) return text.left(300);
    }
    return exitCode ? QStringLiteral("exiftool ended with status %1").arg(*exitCode)
                    : QStringLiteral("exiftool ended abnormally");
}

// One line per photo; a long list is cut, so that the message stays readable
// after a run over thousands of photos.
QString ListedPhotos(const QStringList& lines)
{
    constexpr qsizetype kMostShown = 30;
    if (lines.size() <= kMostShown) return lines.join(QLatin1Char('\n'));
    return lines.first(kMostShown).join(QLatin1Char('\n')) +
           QStringLiteral("\n... and %1 more").arg(lines.size() - kMostShown);
}

// What the program itself wrote into a photo whose tool run failed.
QString WrittenBySelf(const TUpdateChoices& panel)
{
    if (panel.saveGps && panel.saveNotes)
        return QStringLiteral("The GPS position and the notes were written");
    if (panel.saveGps) return QStringLiteral("The GPS position was written");
    if (panel.saveNotes) return QStringLiteral("The notes were written");
    return QStringLiteral("The EXIF block was rewritten");
}

} // namespace

TPhotoUpdater::TPhotoUpdater()
{
    if (QCoreApplication::instance()) apppath = QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString TPhotoUpdater::ToolFileName()
{
#ifdef _WIN32
    return QStringLiteral("exiftool.exe");
#else
    return QStringLiteral("exiftool");
#endif
}

QString TPhotoUpdater::ToolPath() const { return apppath + ToolFileName(); }

QStringList TPhotoUpdater::ToolArguments(const QString& photo, const TUpdateChoices& panel, bool latinIptc)
{
    // Every option is one argument of its own, so a value that holds a double quote,
    // a line break or a leading dash reaches the tool whole and as a value. The photo
    // is given by its absolute path, which cannot be mistaken for an option.
    QStringList args;
    args << QDir::toNativeSeparators(QFileInfo(photo).absoluteFilePath()) << QStringLiteral("-overwrite_original");
    args << QStringLiteral("-XMP-iptcCore:Location=") + panel.place.trimmed();
    args << QStringLiteral("-XMP-iptcCore:CreatorAddress=") + panel.address.trimmed();
    args << QStringLiteral("-XMP-iptcCore:CreatorCountry=") + panel.country.trimmed();
    if (panel.saveNotes) {
        const QString notes = panel.notes.trimmed();
        args << QStringLiteral("-Description=") + notes << QStringLiteral("-UserComment=") + notes;
    }
    if (panel.saveKeywords) {
        // One argument per keyword, split as the keyword field splits a text; no
        // keyword at all deletes them.
        const std::vector<std::string> keywords = SplitKeywords(panel.keywords.toStdString());
        if (keywords.empty()) {
            args << QStringLiteral("-keywords=");
            return args;
        }
        // IPTC text goes in as UTF-8 with 1:90 declaring it, so that any letter comes
        // back as it was typed. The photo's other IPTC texts, when they are Latin
        // bytes that declare nothing, would change meaning under that declaration:
        // the tool reads them from the photo as Latin and writes them as UTF-8.
        args << QStringLiteral("-charset")
             << (latinIptc ? QStringLiteral("iptc=Latin") : QStringLiteral("iptc=UTF8"));
        if (latinIptc)
            args << QStringLiteral("-tagsFromFile") << QStringLiteral("@") << QStringLiteral("-IPTC:all")
                 << QStringLiteral("--IPTC:Keywords");
        args << QStringLiteral("-IPTC:CodedCharacterSet=UTF8");
        for (const std::string& keyword : keywords)
            args << QStringLiteral("-keywords=") + QString::fromStdString(keyword);
    }
    return args;
}

QStringList TPhotoUpdater::ToolCommandLine(const QStringList& toolArguments, const QString& folder)
{
    if (toolArguments.isEmpty()) return {};
    QByteArray lines;
    int valueFiles = 0;
    for (qsizetype i = 1; i < toolArguments.size(); ++i) {
        QString arg = toolArguments[i];
        // The tool reads one argument per line and drops the blanks at a line's
        // start and one blank after "=".
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        const bool asItIs = !arg.contains(QLatin1Char('\n')) && !arg.contains(QLatin1Char('\r')) &&
                            !(equals >= 0 && equals + 1 < arg.size() && arg[equals + 1].isSpace());
        if (!asItIs) {
            if (!arg.startsWith(QLatin1Char('-')) || equals < 0) return {}; // only a tag's value can be moved
            const QString valueFile = folder + QStringLiteral("/value%1").arg(++valueFiles);
            if (!WriteWhole(valueFile, arg.mid(equals + 1).toUtf8())) return {};
            arg = arg.left(equals) + QStringLiteral("<=") + QDir::toNativeSeparators(valueFile);
        }
        lines += arg.toUtf8() + '\n';
    }
    const QString argFile = folder + QStringLiteral("/arguments");
    if (!WriteWhole(argFile, lines)) return {};
    return {QStringLiteral("-@"), QDir::toNativeSeparators(argFile), toolArguments.first()};
}

double TPhotoUpdater::ParseCoordinate(const QString& text)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = locale.toDouble(text.trimmed(), &ok);
    if (!ok) throw std::runtime_error(QStringLiteral("'%1' is not a valid floating point value").arg(text).toStdString());
    return v;
}

QString TPhotoUpdater::CheckPosition(const TUpdateChoices& panel)
{
    if (!panel.saveGps) return {};
    try {
        // NaN and infinities fail the range tests as well.
        const double lat = ParseCoordinate(panel.latitude);
        if (!(lat >= -90.0 && lat <= 90.0))
            return QStringLiteral("The latitude %1 is outside the range -90 to 90.").arg(panel.latitude.trimmed());
        const double lng = ParseCoordinate(panel.longitude);
        if (!(lng >= -180.0 && lng <= 180.0))
            return QStringLiteral("The longitude %1 is outside the range -180 to 180.").arg(panel.longitude.trimmed());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

void TPhotoUpdater::Message(MessageKind kind, const QString& text)
{
    if (showMessage) {
        showMessage(kind, text);
        return;
    }
    switch (kind) {
    case MessageKind::Info:
        appdialogs::PlainMessageBox(QMessageBox::Information, nullptr, QCoreApplication::applicationName(), text);
        break;
    case MessageKind::Failure:
        appdialogs::PlainMessageBox(QMessageBox::Critical, nullptr, QCoreApplication::applicationName(), text);
        break;
    case MessageKind::ToolFailure:
        appdialogs::PlainMessageBox(QMessageBox::Warning, nullptr, QStringLiteral("Error"), text);
        break;
    }
}

void TPhotoUpdater::Status(const QString& text)
{
    if (setStatus) setStatus(text);
}

void TPhotoUpdater::btnUpdatePhotoClick(const QStringList& selectedPhotos)
{
    if (fRunning) return; // a click while the run waits between photos
    const TUpdateChoices panel = readPanel ? readPanel() : TUpdateChoices{};
    if (!panel.saveGps && !panel.saveNotes && !panel.saveKeywords) return;
    Status(QStringLiteral("Starting Updating Engine ..."));
    if (!selectedPhotos.isEmpty()) updatephotos(selectedPhotos);
}

void TPhotoUpdater::updatephotos(const QStringList& selectedPhotos)
{
    if (fRunning) return;
    fRunning = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{fRunning};

    // The files selected at the click are the ones updated, even if the selection
    // changes while the run lets the window handle its messages.
    const int n = static_cast<int>(selectedPhotos.size());
    if (stopBarTimer) stopBarTimer();
    Status(QStringLiteral("Starting Date Changing Engine..."));
    if (setGaugeTextVisible) setGaugeTextVisible(true);
    QCoreApplication::processEvents();
    if (setGaugeProgress) setGaugeProgress(0);
    if (setGaugeMaximum) setGaugeMaximum(n);

    const TUpdateChoices first = readPanel ? readPanel() : TUpdateChoices{};
    const bool preserve = first.preserveDates;
    // A position that cannot be written stops the run before any photo is touched.
    if (const QString problem = CheckPosition(first); !problem.isEmpty()) {
        Message(MessageKind::Failure, problem);
        return;
    }

    QStringList notUpdated;
    fToolFailed.clear();
    for (int i = 0; i < n; ++i) {
        try {
            if (!UpdateOnePhoto(selectedPhotos[i], preserve, notUpdated)) return;
        } catch (const std::exception& e) {
            Message(MessageKind::Failure, QString::fromStdString(e.what()));
            return;
        }
        if (setGaugeProgress) setGaugeProgress(i + 1);
        QCoreApplication::processEvents();
    }

    if (setGaugeProgress) setGaugeProgress(n);
    if (setGaugeTextVisible) setGaugeTextVisible(false);
    const QString report = RunReport(notUpdated, first);
    Message(MessageKind::Info, report.isEmpty() ? QStringLiteral("All Photos Updated") : report);
}

QString TPhotoUpdater::RunReport(const QStringList& notUpdated, const TUpdateChoices& panel) const
{
    QStringList parts;
    if (!notUpdated.isEmpty())
        parts << QStringLiteral("These photos could not be updated:\n") + ListedPhotos(notUpdated);
    if (!fToolFailed.isEmpty())
        parts << WrittenBySelf(panel) +
                     QStringLiteral(" into these photos, but exiftool failed on them, so their place, "
                                    "address, country and keywords were not:\n") +
                     ListedPhotos(fToolFailed);
    return parts.join(QStringLiteral("\n\n"));
}

bool TPhotoUpdater::UpdateOnePhoto(const QString& path, bool preserve, QStringList& notUpdated)
{
    // The panel may have changed while the window handled its messages; a position
    // that cannot be written stops the run before this photo is touched.
    const TUpdateChoices panel = readPanel ? readPanel() : TUpdateChoices{};
    if (const QString problem = CheckPosition(panel); !problem.isEmpty()) {
        Message(MessageKind::Failure, problem);
        return false;
    }

    const std::filesystem::path file = ToPath(path);
    const QString name = QFileInfo(path).fileName();
    // The times are taken before the metadata is read: reading the file would
    // already move its access time.
    std::optional<platform::FileTimes> times;
    if (preserve) times = platform::GetFileTimes(file);

    // The file is read once: the new file is built from these bytes, and replaces
    // the file only while it is still the one read here.
    TImageIO io;
    io.ParamsFromFileForUpdate(file);
    Status(QStringLiteral("Changing Dates for ") + name);

    TIOParams& params = io.Params();
    const bool latinIptc = params.IPTC_Info().HasUndeclaredLatinText();
    if (panel.saveNotes) params.setEXIF_Notes(panel.notes.trimmed().toStdU16String());
    if (panel.saveGps) {
        params.setEXIF_GPSPosition(ParseCoordinate(panel.latitude), ParseCoordinate(panel.longitude));
    }
    // Always write an EXIF block, also into a photo that had none.
    params.setEXIF_HasEXIFData(true);
    const bool ok = io.InjectJpegEXIF(file);
    const QString problem = QString::fromStdString(io.InjectRefusal());

    // The tool runs only on a photo whose own update went in, so that a photo is
    // either listed as not updated or holds the program's values.
    QString toolFailure;
    const ToolOutcome tool = ok ? RunTool(path, panel, latinIptc, toolFailure) : ToolOutcome::NotThere;

    if (times) platform::RestoreFileTimes(file, *times);
    if (!ok) notUpdated << (problem.isEmpty() ? name : name + QStringLiteral(": ") + problem);
    if (tool == ToolOutcome::Failed) fToolFailed << name + QStringLiteral(": ") + toolFailure;
    if (tool == ToolOutcome::Stopped) {
        QString text = QStringLiteral("exiftool did not finish %1 within %2 seconds and was stopped. %3 into "
                                      "it, but its place, address, country and keywords were not. The "
                                      "remaining photos were not updated.")
                           .arg(name)
                           .arg(toolTimeoutMs / 1000)
                           .arg(WrittenBySelf(panel));
        if (const QString report = RunReport(notUpdated, panel); !report.isEmpty())
            text += QStringLiteral("\n\n") + report;
        Message(MessageKind::Failure, text);
        return false;
    }
    return true;
}

TPhotoUpdater::ToolOutcome TPhotoUpdater::RunTool(const QString& path, const TUpdateChoices& panel,
                                                  bool latinIptc, QString& failure)
{
    const QString tool = ToolPath();
    if (!QFileInfo(tool).isFile()) return ToolOutcome::NotThere;
    const QStringList args = ToolArguments(path, panel, latinIptc);

    // The tool writes the photo through this file beside it. One that is there
    // before the run is not this run's and is left alone.
    const QString leftover = args.first() + QStringLiteral("_exiftool_tmp");
    const bool leftoverBefore = QFileInfo::exists(leftover);

    // The argument file holds the panel's texts: it lives only for this run.
    QTemporaryDir folder;
    const QStringList commandLine = folder.isValid() ? ToolCommandLine(args, folder.path()) : QStringList();
    if (commandLine.isEmpty()) {
        failure = QStringLiteral("the argument file for exiftool could not be written in ") +
                  QDir::toNativeSeparators(QDir::tempPath());
        return ToolOutcome::Failed;
    }
    const QString output = runcmdoutput1(tool, commandLine);
    // A tool that was stopped (or died) mid-write leaves its copy of the photo,
    // and every later run on the photo would fail on it.
    if (!fExitCode && !leftoverBefore) QFile::remove(leftover);
    if (fTimedOut) return ToolOutcome::Stopped;
    if (fExitCode == 0) return ToolOutcome::Written;
    failure = fStarted ? FailureReason(output, fExitCode) : QStringLiteral("exiftool could not be started");
    return ToolOutcome::Failed;
}

QString TPhotoUpdater::runcmdoutput1(const QString& program, const QStringList& arguments, const QString& /*work*/)
{
    fTimedOut = false;
    fStarted = false;
    fExitCode.reset();
    fOutputSize = 0;
    if (!program.isEmpty()) {
        mCommand = program;
        mArguments = arguments;
    }
    if (mCommand.isEmpty()) {
        Message(MessageKind::ToolFailure, QStringLiteral("Command Line empty."));
        return {};
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
#ifndef _WIN32
    // A group of its own, so that the processes the tool starts can be ended with it.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    process.start(mCommand, mArguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        Message(MessageKind::ToolFailure, process.error() == QProcess::FailedToStart
                                              ? QStringLiteral("File or command not found.")
                                              : QStringLiteral("CreatePipe() failed."));
        return {};
    }
    fStarted = true;
    mOutputs.clear();

    // Only the end of the output is kept: a tool that writes without end must not
    // take the program's memory with it.
    QByteArray kept;
    const auto drain = [&] {
        const QByteArray chunk = process.readAll();
        fOutputSize += chunk.size();
        if (chunk.size() >= kMaxToolOutput) {
            kept = chunk.right(kMaxToolOutput);
        } else {
            kept += chunk;
            if (kept.size() > kMaxToolOutput) kept.remove(0, kept.size() - kMaxToolOutput);
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, drain);

    // Wait for the tool with a time limit. The window keeps painting meanwhile, but
    // takes no input, so nothing can start a second run or change the panel.
    if (process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(toolTimeoutMs);
        if (process.state() != QProcess::NotRunning) loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (process.state() != QProcess::NotRunning) {
            fTimedOut = true;
            EndProcessGroup(process);
        }
    }
    drain();
    mOutputs = QString::fromStdString(platform::AnsiToUtf8(kept.toStdString()));
    if (!fTimedOut && process.exitStatus() == QProcess::NormalExit) fExitCode = process.exitCode();
    return mOutputs;
}

void TPhotoUpdater::EndProcessGroup(QProcess& process)
{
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
