// The map views and the position fields: page generation, reverse geocoding,
// reading the marker back, "Update Map", "Show in Google Maps", the map window
// and the address search.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/backgroundcall.h"
#include "app/bigmap.h"
#include "app/mapreadback.h"
#include "app/photoinfo.h"
#include "geo/mappage.h"
#include "geo/nominatim.h"
#include "geo/numbertext.h"
#include "platform/numberformat.h"
#include "platform/privatefolder.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

QString TForm1::getmapserver() {
    const geo::MapServer row = geo::getmapserver(mapserver->currentText().toStdString());
    nlat = row.nlat;
    nlong = row.nlong;
    return QString::fromStdString(row.server);
}

QString TForm1::mapPagePath() const {
    if (!fPageFolder) return {};
    return QString::fromStdString((fPageFolder->path() / geo::kPageFileName).string());
}

QString TForm1::writeMapPage(const std::string& html) {
    if (!fPageFolder) fPageFolder = std::make_unique<platform::PrivateFolder>(kPageFolderPrefix);
    return QString::fromStdString(geo::WritePageFile(fPageFolder->path(), html).string());
}

void TForm1::navigateMapViews(const QString& pagePath) {
    // Every page drawn has an address of its own, so that the read-back can
    // tell it from the page it replaces.
    QUrl page = QUrl::fromLocalFile(pagePath);
    page.setQuery(QStringLiteral("page=%1").arg(++fPageNumber));
    fReadBack->showPage(page);
    if (fBigmap) fBigmap->readback->showPage(page);
}

void TForm1::nogeo() {
    const std::string server = getmapserver().toStdString();
    try {
        navigateMapViews(writeMapPage(
            geo::FillDefaultPage(nogeocode.toStdString(), apppath.toStdString(), server, nlat, nlong)));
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
        navigateMapViews(writeMapPage(geo::FillPositionPage(mapcode.toStdString(), page)));
    } catch (const std::exception& e) {
        appdialogs::ShowError(this, QString::fromStdString(e.what()));
        return {};
    }
    const quint64 drawn = fPageNumber;

    const geo::ReverseResult result = geocodeAway(page.lat, page.lon);
    switch (result.status) {
    case geo::ReverseStatus::Found:
        return result.info;
    case geo::ReverseStatus::NoAddress:
        return {};
    case geo::ReverseStatus::Failed:
        break;
    }
    // The default page replaces the page of this request only, not one drawn
    // while it was out.
    if (fPageNumber == drawn) nogeo();
    return {};
}

geo::ReverseResult TForm1::geocodeAway(const std::string& lat, const std::string& lon)
{
    const QScopedValueRollback<bool> busy(fGeocoding, true);
    return CallWithoutFreezing([lat, lon] {
        try {
            return geo::ReverseGeocode(lat, lon);
        } catch (const std::exception& e) {
            geo::ReverseResult failed;
            failed.error = e.what();
            return failed;
        }
    });
}

bool TForm1::positionShown(double lat, double lon) const {
    const char sep = platform::ProcessNumberFormat().decimalSeparator;
    double shownLat = 0, shownLon = 0;
    if (!geo::ParseDecimal(plat->text().toStdString(), sep, shownLat) ||
        !geo::ParseDecimal(plong->text().toStdString(), sep, shownLon))
        return false;
    // The fields hold 15 significant digits; the page and the service may
    // write 17. A ten-millionth of a millimetre is the same place.
    auto same = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)); };
    return same(lat, shownLat) && same(lon, shownLon);
}

TForm1::PanelGeocode TForm1::geocodeForPanel(const QString& glat, const QString& glong) {
    const quint64 turn = takePanelTurn();
    PanelGeocode answer;
    answer.info = dogeocode(glat, glong);
    double lat = 0, lon = 0;
    answer.current = turn == fPanelTurn &&
                     geo::ParseDecimal(geo::CleanCoordinate(glat.toStdString()), '.', lat) &&
                     geo::ParseDecimal(geo::CleanCoordinate(glong.toStdString()), '.', lon) &&
                     positionShown(lat, lon);
    return answer;
}

void TForm1::showPlaceOf(const QString& glat, const QString& glong) {
    // The place of the position shown before would stand beside the new one
    // while the service answers.
    showPlace({});
    const PanelGeocode found = geocodeForPanel(glat, glong);
    if (found.current) showPlace(found.info);
}

void TForm1::showPlace(const geo::gpsinfo& info) {
    pplace->setText(QString::fromStdString(info.place));
    paddress->setPlainText(QString::fromStdString(info.address));
    pcountry->setText(QString::fromStdString(info.country));
}

void TForm1::mapviewerCommandStateChange(const QVariantMap& inputs) {
    if (fGeocoding) return;
    dzoom = inputs.value(QStringLiteral("dzoom")).toString();
    const QString lat = inputs.value(QStringLiteral("nowlat")).toString();
    const QString lon = inputs.value(QStringLiteral("nowlong")).toString();
    if (lat.isEmpty() || lon.isEmpty()) return;
    double latValue = 0, lonValue = 0;
    // The page writes its numbers with "." whatever the user's locale.
    if (!geo::ParseDecimal(lat.toStdString(), '.', latValue) ||
        !geo::ParseDecimal(lon.toStdString(), '.', lonValue))
        return;
    // The fields show this position already: the user has not moved the marker
    // since it was read.
    if (positionShown(latValue, lonValue)) return;
    plat->setText(photoinfo::CoordinateText(latValue));
    plong->setText(photoinfo::CoordinateText(lonValue));
    showPlaceOf(lat, lon);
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
    showPlaceOf(plat->text(), plong->text());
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
    const quint64 turn = takePanelTurn();
    geo::SearchResult hit;
    {
        const QScopedValueRollback<bool> busy(fGeocoding, true);
        hit = CallWithoutFreezing([query] {
            try {
                return geo::SearchAddress(query);
            } catch (const std::exception& e) {
                geo::SearchResult failed;
                failed.error = e.what();
                return failed;
            }
        });
    }
    // Another photo or position took the panel while the service answered.
    if (turn != fPanelTurn) return;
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
    showPlaceOf(plat->text(), plong->text());
}
