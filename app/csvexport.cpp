#include "app/csvexport.h"

#include "app/appdialogs.h"
#include "app/photoinfo.h"

#include "metadata/imageio.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/plaintext.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QThread>

#include <filesystem>
#include <stdexcept>

namespace {

QString FromAnsi(const std::string& text) { return QString::fromStdString(platform::AnsiToUtf8(text)); }

} // namespace

const QString& TCsvExporter::HeaderLine()
{
    static const QString header =
        QStringLiteral("Filename, Date,  Latitude, Longitude, GPS Coordinates, Place, Address, Country, Notes, Keywords");
    return header;
}

QString TCsvExporter::dc(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString TCsvExporter::TextCell(const QString& text)
{
    // A spreadsheet runs a cell that begins with one of these as a formula; the
    // texts come from photos and from a server, so they are made plain text.
    // Control characters first: a spreadsheet skips a leading NUL and then
    // sees the formula behind it. Tabs and line breaks stay inside the quotes.
    const QString plain = QString::fromStdU16String(platform::PlainLines(text.toStdU16String()));
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!plain.isEmpty() && formulaStarts.contains(plain.front())) return dc(QLatin1Char('\'') + plain);
    return dc(plain);
}

QString TCsvExporter::CoordinateText(double value)
{
    // The panel's text: what the user reads there is what the file holds.
    return photoinfo::CoordinateText(value);
}

QString TCsvExporter::ProposedFileName(const QDateTime& now)
{
    return QStringLiteral("Vellimap - ") + now.toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral(".csv");
}

QString TCsvExporter::RowFor(const QString& path, const geo::CancelFlag& cancel) const
{
    // A fresh record per photo: a file that can no longer be read gives blank
    // metadata fields rather than the previous photo's.
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(path.toStdU16String()), false);
    TIOParams& params = io.Params();

    const QString name = QFileInfo(path).fileName();
    // The moment "Taken On" shows for this photo.
    const QDateTime takenOn = photoinfo::TakenOn(params, path);
    const QString date = getdate ? getdate(takenOn) : takenOn.toString(QStringLiteral("yyyy:MM:dd HH:mm:ss"));
    QString lat = CoordinateText(params.EXIF_GPSLatitude());
    QString lng = CoordinateText(params.EXIF_GPSLongitude());

    const QString xplace = photoinfo::XmpValue(params, kXmpPlaceKey);
    const QString xcountry = photoinfo::XmpValue(params, kXmpCountryKey);
    const QString xaddress = photoinfo::XmpValue(params, kXmpAddressKey);

    TCsvPlace place;
    // A GPS directory without a latitude and a longitude with their references
    // holds no position, as the panel shows it: not a half-read one to geocode.
    if (!params.EXIF_HasGPSPosition() || (lat == QLatin1String("0") && lng == QLatin1String("0"))) {
        lat.clear();
        lng.clear();
    } else if (!xaddress.isEmpty() && !xcountry.isEmpty()) {
        place = {xplace, xaddress, xcountry};
    } else if (dogeocode) {
        // Asked only when its answer is used, and once per position in an export:
        // each request waits out the geocoding service's minimum interval.
        const QString key = lat + QLatin1Char('\n') + lng;
        if (const auto known = fPlaces.constFind(key); known != fPlaces.constEnd()) {
            place = *known;
        } else {
            place = dogeocode(lat, lng, cancel);
            fPlaces.insert(key, place);
        }
    }

    // The notes as the panel shows them.
    const QString notes = photoinfo::NotesText(params);
    const QString keywords = FromAnsi(params.ReadIPTCField(2, 25));

    const QStringList fields = {TextCell(name), dc(date), dc(lat), dc(lng), dc(lat + QLatin1Char(' ') + lng),
                                TextCell(place.place), TextCell(place.address), TextCell(place.country),
                                TextCell(notes), TextCell(keywords)};
    return fields.join(QLatin1Char(','));
}

std::optional<QStringList> TCsvExporter::BuildLines(const QStringList& photos, const geo::CancelFlag& cancel) const
{
    QStringList lines{HeaderLine()};
    fPlaces.clear();
    const int count = static_cast<int>(photos.size());
    for (int i = 0; i < count; ++i) {
        if (geo::IsCancelled(cancel)) return std::nullopt;
        if (onProgress) onProgress(i, count);
        lines << RowFor(photos[i], cancel);
    }
    // The last photo's lookup may have been cut short by the cancel.
    if (geo::IsCancelled(cancel)) return std::nullopt;
    return lines;
}

QByteArray TCsvExporter::Encode(const QStringList& lines)
{
    std::string bytes;
    for (const QString& line : lines) bytes += platform::Utf8ToAnsi(line.toStdString()) + "\r\n";
    return QByteArray::fromStdString(bytes);
}

void TCsvExporter::Save(const QString& fileName, const QStringList& lines)
{
    // Written beside the target and renamed over it, so a failed save leaves any
    // earlier file of that name as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, file.errorString()).toStdString());
    file.write(Encode(lines));
    if (!file.commit())
        throw std::runtime_error(QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()).toStdString());
}

QString ChooseExportFile(QWidget* parent, const QStringList& photos, const TCsvExportHooks& hooks)
{
    if (photos.isEmpty()) {
        const QString text = QStringLiteral("There is nothing to export");
        if (hooks.showMessage)
            hooks.showMessage(parent, text);
        else
            appdialogs::PlainMessageBox(QMessageBox::Information, parent, QCoreApplication::applicationName(), text);
        return {};
    }
    const QString proposed = TCsvExporter::ProposedFileName(QDateTime::currentDateTime());
    if (hooks.chooseFile) return hooks.chooseFile(parent, proposed);
    QFileDialog dialog(parent, QStringLiteral("Select a File to Save the Exported CSV List"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(proposed);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) return dialog.selectedFiles().first();
    return {};
}

TCsvExportRun::TCsvExportRun(TCsvExporter exporter, QStringList photos, QString fileName, QObject* parent)
    : QObject(parent), fExporter(std::move(exporter)), fPhotos(std::move(photos)), fFileName(std::move(fileName))
{
    // Told from the thread, shown by the window's, which may be busy a moment:
    // the words queue up in order.
    fExporter.onProgress = [this](int index, int count) {
        QMetaObject::invokeMethod(this, [this, index, count] { emit progress(index, count); }, Qt::QueuedConnection);
    };
}

TCsvExportRun::~TCsvExportRun()
{
    // The thread works on this object: it ends, after the photo in hand, before
    // the object goes.
    if (!fThread) return;
    cancel();
    fThread->wait();
    delete fThread;
}

void TCsvExportRun::start()
{
    if (fThread) return;
    fThread = QThread::create([this] { work(); });
    connect(fThread, &QThread::finished, this, &TCsvExportRun::threadFinished, Qt::QueuedConnection);
    fThread->start();
}

void TCsvExportRun::cancel() { fCancel->store(true); }

void TCsvExportRun::work()
{
    try {
        const std::optional<QStringList> lines = fExporter.BuildLines(fPhotos, fCancel);
        if (!lines || cancelled()) {
            fResult = Outcome::Cancelled;
            return;
        }
        TCsvExporter::Save(fFileName, *lines);
        fResult = Outcome::Saved;
    } catch (const std::exception& e) {
        fError = QString::fromStdString(e.what());
        fResult = Outcome::Failed;
    } catch (...) {
        fError = QStringLiteral("The list could not be exported to \"%1\".").arg(fFileName);
        fResult = Outcome::Failed;
    }
}

void TCsvExportRun::threadFinished()
{
    if (!fThread || !fThread->isFinished() || fOutcome != Outcome::Running) return;
    fThread->wait();
    fOutcome = fResult;
    emit ended();
}

QString TCsvExportRun::message() const
{
    switch (fOutcome) {
    case Outcome::Saved:
        return fFileName + QStringLiteral(" Saved");
    case Outcome::Cancelled:
        return QStringLiteral("Export cancelled");
    case Outcome::Failed:
        return fError;
    case Outcome::Running:
        break;
    }
    return {};
}
