#include "app/photoupdater.h"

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
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace {

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

bool IsAscii(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() > 0x7F) return false;
    return true;
}

// The 8-byte character code of a UserComment stored as UTF-16.
const std::string kUserCommentCodeUnicode("UNICODE\0", 8);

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

QStringList TPhotoUpdater::ToolArguments(const QString& photo, const TUpdateChoices& panel)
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
    if (panel.saveKeywords) args << QStringLiteral("-keywords=") + panel.keywords.trimmed();
    return args;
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
        QMessageBox::information(nullptr, QCoreApplication::applicationName(), text);
        break;
    case MessageKind::Failure:
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), text);
        break;
    case MessageKind::ToolFailure:
        QMessageBox::warning(nullptr, QStringLiteral("Error"), text);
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
    if (notUpdated.isEmpty())
        Message(MessageKind::Info, QStringLiteral("All Photos Updated"));
    else
        Message(MessageKind::Info,
                QStringLiteral("These photos could not be updated:\n") + notUpdated.join(QLatin1Char('\n')));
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

    TImageIO io;
    io.ParamsFromFile(file, false);
    Status(QStringLiteral("Changing Dates for ") + name);

    TIOParams& params = io.Params();
    if (panel.saveNotes) {
        const QString notes = panel.notes.trimmed();
        const std::string ansi = platform::Utf8ToAnsi(notes.toStdString());
        params.setEXIF_UserComment(notes.toStdU16String());
        // An ASCII or JIS comment would lose every letter outside that set.
        if (!IsAscii(notes)) params.setEXIF_UserCommentCode(kUserCommentCodeUnicode);
        params.setEXIF_ImageDescription(ansi);
        params.setTIFF_ImageDescription(ansi);
    }
    if (panel.saveGps) {
        params.setEXIF_GPSVersionID("2.2.0.0");
        params.setEXIF_GPSLatitude(ParseCoordinate(panel.latitude));
        params.setEXIF_GPSLongitude(ParseCoordinate(panel.longitude));
    }
    // Always write an EXIF block, also into a photo that had none.
    params.setEXIF_HasEXIFData(true);
    bool ok = io.InjectJpegEXIF(file);

    bool stopped = false;
    const QString tool = ToolPath();
    if (QFileInfo(tool).isFile()) {
        runcmdoutput1(tool, ToolArguments(path, panel));
        stopped = fTimedOut;
        if (!fExitCode || *fExitCode != 0) ok = false;
    }

    if (times) platform::RestoreFileTimes(file, *times);
    if (!ok) notUpdated << name;
    if (stopped) {
        Message(MessageKind::Failure, QStringLiteral("The metadata tool did not finish %1 within %2 seconds and was "
                                                     "stopped. The remaining photos were not updated.")
                                          .arg(name)
                                          .arg(toolTimeoutMs / 1000));
        return false;
    }
    return true;
}

QString TPhotoUpdater::runcmdoutput1(const QString& program, const QStringList& arguments, const QString& /*work*/)
{
    fTimedOut = false;
    fExitCode.reset();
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
    process.start(mCommand, mArguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        Message(MessageKind::ToolFailure, process.error() == QProcess::FailedToStart
                                              ? QStringLiteral("File or command not found.")
                                              : QStringLiteral("CreatePipe() failed."));
        return {};
    }
    mOutputs.clear();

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
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(-1);
            }
        }
    }
    mOutputs = QString::fromStdString(platform::AnsiToUtf8(process.readAll().toStdString()));
    if (!fTimedOut && process.exitStatus() == QProcess::NormalExit) fExitCode = process.exitCode();
    return mOutputs;
}
