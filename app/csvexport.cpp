#include "app/csvexport.h"

#include "app/appdialogs.h"
#include "app/photoinfo.h"

#include "metadata/imageio.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

#include <filesystem>
#include <stdexcept>

namespace {

QString FromAnsi(const std::string& text) { return QString::fromStdString(platform::AnsiToUtf8(text)); }

// An XMP value of the record, trimmed; blank when the packet, its dictionary or
// the key is missing, or the value is not a text.
QString XmpValue(const TIOParams& params, const char* key) { return FromAnsi(ReadXmpText(params, key)).trimmed(); }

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
    QString plain;
    plain.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        if (!control || u == u'\t' || u == u'\n' || u == u'\r') plain += c;
    }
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

QString TCsvExporter::RowFor(const QString& path) const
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

    const QString xplace = XmpValue(params, kXmpPlaceKey);
    const QString xcountry = XmpValue(params, kXmpCountryKey);
    const QString xaddress = XmpValue(params, kXmpAddressKey);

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
            place = dogeocode(lat, lng);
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

QStringList TCsvExporter::BuildLines(const QStringList& photos) const
{
    QStringList lines{HeaderLine()};
    fPlaces.clear();
    if (setGaugeProgress) setGaugeProgress(0);
    if (setGaugeMaximum) setGaugeMaximum(static_cast<int>(photos.size()));
    for (int i = 0; i < photos.size(); ++i) {
        lines << RowFor(photos[i]);
        if (setGaugeProgress) setGaugeProgress(i + 1);
        QCoreApplication::processEvents();
    }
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

QString exportcsv(QWidget* parent, const QStringList& photos, const TCsvExporter& exporter, const TCsvExportHooks& hooks)
{
    const auto message = [&](const QString& text) {
        if (hooks.showMessage)
            hooks.showMessage(parent, text);
        else
            appdialogs::PlainMessageBox(QMessageBox::Information, parent, QCoreApplication::applicationName(), text);
    };
    const auto error = [&](const QString& text) {
        if (hooks.showError)
            hooks.showError(parent, text);
        else
            appdialogs::PlainMessageBox(QMessageBox::Critical, parent, QCoreApplication::applicationName(), text);
    };

    // The export lets the window handle its messages between photos; a second click
    // on "Export List" meanwhile is ignored.
    static bool busy = false;
    if (busy) return {};
    if (photos.isEmpty()) {
        message(QStringLiteral("There is nothing to export"));
        return {};
    }
    const QString proposed = TCsvExporter::ProposedFileName(QDateTime::currentDateTime());
    QString fileName;
    if (hooks.chooseFile) {
        fileName = hooks.chooseFile(parent, proposed);
    } else {
        QFileDialog dialog(parent, QStringLiteral("Select a File to Save the Exported CSV List"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
        dialog.setDefaultSuffix(QStringLiteral("csv"));
        dialog.selectFile(proposed);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            fileName = dialog.selectedFiles().first();
    }
    if (fileName.isEmpty()) return {};

    busy = true;
    struct Release {
        ~Release() { busy = false; }
    } release;
    try {
        const QStringList lines = exporter.BuildLines(photos);
        TCsvExporter::Save(fileName, lines);
    } catch (const std::exception& e) {
        error(QString::fromStdString(e.what()));
        return {};
    }
    message(fileName + QStringLiteral(" Saved"));
    return fileName;
}
