// The map views and the position fields: page generation, reverse geocoding,
// reading the marker back, "Update Map", "Show in Google Maps", the map window
// and the address search.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/backgroundcall.h"
#include "app/bigmap.h"
#include "app/photoinfo.h"
#include "geo/mappage.h"
#include "geo/nominatim.h"
#include "geo/numbertext.h"
#include "platform/numberformat.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QUrl>
#include <QWebEngineView>

QString TForm1::getmapserver() {
    const geo::MapServer row = geo::getmapserver(mapserver->currentText().toStdString());
    nlat = row.nlat;
    nlong = row.nlong;
    return QString::fromStdString(row.server);
}

void TForm1::navigateMapViews(const QString& pagePath) {
    const QUrl page = QUrl::fromLocalFile(pagePath);
    mapviewer->load(page);
    if (fBigmap) fBigmap->mapviewer->load(page);
}

void TForm1::nogeo() {
    const std::string server = getmapserver().toStdString();
    try {
        const std::string html =
            geo::FillDefaultPage(nogeocode.toStdString(), apppath.toStdString(), server, nlat, nlong);
        const auto page = geo::WritePageFile(QDir::tempPath().toStdString(), html);
        navigateMapViews(QString::fromStdString(page.string()));
    } catch (const std::exception& e) {
        appdialogs::ShowError(this, QString::fromStdString(e.what()));
    }
}

geo::gpsinfo TForm1::dogeocode(const QString& glat, const QString& glong) {
    geo::PositionPage page;
    page.appPath = apppath.toStdString();
    page.server = getmapserver().toStdString();
    page.lat = glat.toStdString();
    page.lon = glong.toStdString();
    dzoom = QString::fromStdString(geo::EffectiveZoom(dzoom.toStdString()));
    page.zoom = dzoom.toStdString();
    page.width = mapviewer->width();
    page.height = mapviewer->height();
    try {
        const auto path = geo::WritePageFile(QDir::tempPath().toStdString(),
                                             geo::FillPositionPage(mapcode.toStdString(), page));
        navigateMapViews(QString::fromStdString(path.string()));
    } catch (const std::exception& e) {
        appdialogs::ShowError(this, QString::fromStdString(e.what()));
        return {};
    }

    const geo::ReverseResult result = geocodeAway(page.lat, page.lon);
    switch (result.status) {
    case geo::ReverseStatus::Found:
        return result.info;
    case geo::ReverseStatus::NoAddress:
        return {};
    case geo::ReverseStatus::Failed:
        break;
    }
    nogeo();
    return {};
}

geo::ReverseResult TForm1::geocodeAway(const std::string& lat, const std::string& lon)
{
    fGeocoding = true;
    geo::ReverseResult result = CallWithoutFreezing([lat, lon] {
        try {
            return geo::ReverseGeocode(lat, lon);
        } catch (const std::exception& e) {
            geo::ReverseResult failed;
            failed.error = e.what();
            return failed;
        }
    });
    fGeocoding = false;
    return result;
}

void TForm1::showPlace(const geo::gpsinfo& info) {
    pplace->setText(QString::fromStdString(info.place));
    paddress->setPlainText(QString::fromStdString(info.address));
    pcountry->setText(QString::fromStdString(info.country));
}

void TForm1::mapviewerCommandStateChange(const QVariantMap& inputs) {
    dzoom = inputs.value(QStringLiteral("dzoom")).toString();
    const QString lat = inputs.value(QStringLiteral("nowlat")).toString();
    const QString lon = inputs.value(QStringLiteral("nowlong")).toString();
    if (lat.isEmpty() || lon.isEmpty() || (lat == plat->text() && lon == plong->text())) return;
    double latValue = 0, lonValue = 0;
    // The page writes its numbers with "." whatever the user's locale.
    if (!geo::ParseDecimal(lat.toStdString(), '.', latValue) ||
        !geo::ParseDecimal(lon.toStdString(), '.', lonValue))
        return;
    plat->setText(photoinfo::CoordinateText(latValue));
    plong->setText(photoinfo::CoordinateText(lonValue));
    showPlace(dogeocode(lat, lon));
}

void TForm1::btnUpdateMapClick() {
    const char sep = platform::ProcessNumberFormat().decimalSeparator;
    double lat = 0, lon = 0;
    if (!geo::ParseDecimal(plat->text().toStdString(), sep, lat) ||
        !geo::ParseDecimal(plong->text().toStdString(), sep, lon)) {
        appdialogs::ShowMessage(
            this, QStringLiteral("Please Enter the Decimal Degrees for the Latitude and Longitude"));
        return;
    }
    showPlace(dogeocode(plat->text(), plong->text()));
}

void TForm1::btnShowInGoogleClick() {
    QString lat = plat->text().trimmed();
    QString lon = plong->text().trimmed();
    if (lat.isEmpty() || lon.isEmpty()) return;
    lat.replace(QLatin1Char(','), QLatin1Char('.'));
    lon.replace(QLatin1Char(','), QLatin1Char('.'));
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("www.google.com"));
    // Set as decoded text, so whatever the fields hold is encoded and stays in the path.
    url.setPath(QStringLiteral("/maps/place/") + lat.trimmed() + QLatin1Char(',') + lon.trimmed(),
                QUrl::DecodedMode);
    url.setQuery(QStringLiteral("hl=en"));
    appdialogs::OpenUrl(url);
}

void TForm1::sBitBtn5Click() {
    if (!fBigmap) return;
    fBigmap->showNormal();
    fBigmap->raise();
    fBigmap->activateWindow();
}

void TForm1::btnSearchClick() {
    dosearchaddress();
}

void TForm1::dosearchaddress() {
    const QString text = searchaddress->text();
    if (text.trimmed().isEmpty()) {
        plat->clear();
        plong->clear();
        pplace->clear();
        paddress->clear();
        pcountry->clear();
        nogeo();
        return;
    }
    const std::string query = text.toStdString();
    fGeocoding = true;
    const geo::SearchResult hit = CallWithoutFreezing([query] {
        try {
            return geo::SearchAddress(query);
        } catch (const std::exception& e) {
            geo::SearchResult failed;
            failed.error = e.what();
            return failed;
        }
    });
    fGeocoding = false;
    switch (hit.status) {
    case geo::SearchStatus::NoHit:
        return;
    case geo::SearchStatus::Failed:
        appdialogs::ShowError(this, QString::fromStdString(hit.error));
        return;
    case geo::SearchStatus::Found:
        break;
    }
    plat->setText(photoinfo::CoordinateText(hit.lat));
    plong->setText(photoinfo::CoordinateText(hit.lon));
    showPlace(dogeocode(plat->text(), plong->text()));
}
