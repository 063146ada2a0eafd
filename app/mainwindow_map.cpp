// The map views and the position fields: page generation, reverse geocoding,
// reading the marker back, "Update Map", "Show in Google Maps", the map window
// and the address search.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/backgroundcall.h"
#include "app/bigmap.h"
#include "app/mainwindow_updaterun.h"
#include "app/mapreadback.h"
#include "app/photoinfo.h"
#include "app/placelookup.h"
#include "geo/mappage.h"
#include "geo/nominatim.h"
#include "platform/numbertext.h"
#include "platform/plaintext.h"
#include "platform/privatefolder.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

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

bool TForm1::drawPositionPage(const QString& glat, const QString& glong) {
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
        return false;
    }
    return true;
}

quint64 TForm1::takePanelTurn() {
    fPlaceLookup->cancel();
    fTypedPosition->stop();
    if (fSearch) fSearch->store(true);
    fSearch.reset();
    showLookingUp(false);
    return ++fPanelTurn;
}

bool TForm1::panelPosition(double& lat, double& lon) const {
    const auto shownLat = platform::ReadFloat(plat->text().toStdU16String(), platform::NumberStyle::User);
    const auto shownLon = platform::ReadFloat(plong->text().toStdU16String(), platform::NumberStyle::User);
    if (!shownLat || !shownLon) return false;
    lat = *shownLat;
    lon = *shownLon;
    return true;
}

bool TForm1::panelPositionInRange(double& lat, double& lon) const {
    return panelPosition(lat, lon) &&
           photoinfo::CoordinateProblem(plat->text(), photoinfo::Axis::Latitude).isEmpty() &&
           photoinfo::CoordinateProblem(plong->text(), photoinfo::Axis::Longitude).isEmpty();
}

bool TForm1::placeLookupOut() const {
    return fTypedPosition->isActive() || (fFillPlace && fPlaceLookup->pending(fPanelTurn));
}

bool TForm1::positionShown(double lat, double lon) const {
    double shownLat = 0, shownLon = 0;
    if (!panelPosition(shownLat, shownLon)) return false;
    // The fields hold 15 significant digits; the page and the service may
    // write 17. A ten-millionth of a millimetre is the same place.
    auto same = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)); };
    return same(lat, shownLat) && same(lon, shownLon);
}

void TForm1::showPlaceOf(const QString& glat, const QString& glong, bool fillPlace) {
    const quint64 turn = takePanelTurn();
    fFillPlace = fillPlace;
    // Only the answer for this position names its place; a place the photo
    // holds itself was never looked up.
    placeForPosition = false;
    // The place of the position shown before would stand beside the new
    // one while the service answers.
    if (fillPlace) showPlace({});
    // The map shows the position at once, whatever the service answers; a
    // position beyond the poles or the date line is not asked for.
    const std::string lat = geo::CleanCoordinate(glat.toStdString());
    const std::string lon = geo::CleanCoordinate(glong.toStdString());
    const auto latValue = platform::ReadFloat(lat, platform::NumberStyle::Invariant);
    const auto lonValue = platform::ReadFloat(lon, platform::NumberStyle::Invariant);
    const bool inRange = latValue && lonValue && std::abs(*latValue) <= 90 && std::abs(*lonValue) <= 180;
    if (drawPositionPage(glat, glong) && inRange) {
        if (fillPlace) showLookingUp(true);
        fPlaceLookup->ask(turn, lat, lon);
    }
    showEdits();
}

void TForm1::placeAnswered(quint64 turn, const QString& lat, const QString& lon, const geo::ReverseResult& result) {
    // A click waits for this very answer, whatever the panel shows now.
    if (fPlaceWait && turn == fPlaceWait->turn) placeWaitEnded(&result);
    if (turn != fPanelTurn) return; // another photo or position took the panel
    showLookingUp(false);
    const auto latValue = platform::ReadFloat(lat.toStdString(), platform::NumberStyle::Invariant);
    const auto lonValue = platform::ReadFloat(lon.toStdString(), platform::NumberStyle::Invariant);
    // The user has typed another position meanwhile: the answer is not its place.
    if (!latValue || !lonValue || !positionShown(*latValue, *lonValue)) {
        showEdits();
        return;
    }
    // The photo's own place, address and country are shown: the answer, good
    // or bad, has nothing to add.
    if (!fFillPlace) return;
    if (result.status == geo::ReverseStatus::Failed) {
        sayInStatusBar(QStringLiteral("Place lookup failed: ") + QString::fromStdString(result.error));
        showEdits();
        return;
    }
    sayInStatusBar({});
    showPlace(result.info);
    // Nothing at that position (the open sea) is no place for it either.
    placeForPosition = result.status == geo::ReverseStatus::Found;
    showEdits();
}

void TForm1::showLookingUp(bool lookingUp) {
    const QString text = lookingUp ? QStringLiteral("Looking up\u2026") : QString();
    // A hint, not a value: the fields stay empty until the answer comes. A
    // field the user typed in waits for no answer.
    pplace->setPlaceholderText(placeEdited ? QString() : text);
    paddress->setPlaceholderText(addressEdited ? QString() : text);
    pcountry->setPlaceholderText(countryEdited ? QString() : text);
}

void TForm1::sayInStatusBar(const QString& text) {
    if (text.isEmpty()) {
        if (!fStatusSaid.isEmpty() && bstatus->text() == fStatusSaid) bstatus->clear();
        fStatusSaid.clear();
        return;
    }
    fStatusSaid = QString::fromStdU16String(platform::PlainLine(text.toStdU16String()));
    bstatus->setText(fStatusSaid);
}

void TForm1::showPlace(const geo::gpsinfo& info) {
    fillPlaceFields(info);
}

void TForm1::fillPlaceFields(const geo::gpsinfo& info, bool overTyped) {
    if (overTyped || !placeEdited) pplace->setText(QString::fromStdString(info.place));
    if (overTyped || !addressEdited) {
        fLoadingPanel = true;
        paddress->setPlainText(QString::fromStdString(info.address));
        fLoadingPanel = false;
    }
    if (overTyped || !countryEdited) pcountry->setText(QString::fromStdString(info.country));
}

void TForm1::mapviewerCommandStateChange(const QVariantMap& inputs) {
    dzoom = inputs.value(QStringLiteral("dzoom")).toString();
    const QString lat = inputs.value(QStringLiteral("nowlat")).toString();
    const QString lon = inputs.value(QStringLiteral("nowlong")).toString();
    if (lat.isEmpty() || lon.isEmpty()) return;
    // The page writes its numbers with "." whatever the user's locale; a
    // longitude past the antimeridian is brought back into range.
    const std::optional<geo::MapPosition> moved = geo::ReadMapPosition(lat.toStdString(), lon.toStdString());
    if (!moved) return;
    // The fields show this position already: the user has not moved the marker
    // since it was read.
    if (positionShown(moved->lat, moved->lon)) return;
    plat->setText(photoinfo::CoordinateText(moved->lat));
    plong->setText(photoinfo::CoordinateText(moved->lon));
    panelEdited(PanelField::Gps); // dragged or right-clicked on the map
    showPlaceOf(QString::fromStdString(moved->latText), QString::fromStdString(moved->lonText));
}

void TForm1::btnUpdateMapClick() {
    double lat = 0, lon = 0;
    if (!panelPositionInRange(lat, lon)) {
        // What is wrong with it, when the fields say more than that they are not numbers.
        QString problem = photoinfo::CoordinateProblem(plat->text(), photoinfo::Axis::Latitude);
        if (problem.isEmpty())
            problem = photoinfo::CoordinateProblem(plong->text(), photoinfo::Axis::Longitude);
        appdialogs::ShowMessage(
            this, QStringLiteral("Please Enter the Decimal Degrees for the Latitude and Longitude") +
                      (problem.isEmpty() ? QString() : QStringLiteral("\n\n") + problem));
        return;
    }
    // Also the position the photo holds: that is how several photos get the
    // shown photo's position.
    panelEdited(PanelField::Gps);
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
        // An empty search takes the position away.
        takePanelTurn();
        plat->clear();
        plong->clear();
        showPlace({});
        panelEdited(PanelField::Gps);
        nogeo();
        return;
    }
    const std::string query = text.toStdString();
    // The answer applies while the panel's turn lasts; a new search replaces
    // one still out.
    const quint64 turn = fPanelTurn;
    if (fSearch) fSearch->store(true);
    const geo::CancelFlag search = fSearch = geo::NewCancelFlag();
    RunInBackground(
        this, search,
        [query](const geo::CancelFlag& cancel) {
            geo::HttpOptions options = geo::DefaultHttpOptions();
            options.cancel = cancel;
            try {
                return geo::SearchAddress(query, options);
            } catch (const std::exception&) { // out of memory, at worst
                geo::SearchResult failed;
                failed.error = "the service's reply could not be read";
                return failed;
            }
        },
        [this, turn, text, search](const geo::SearchResult& hit) {
            if (search->load()) return; // replaced by a newer search, or the panel moved on
            if (fSearch == search) fSearch.reset();
            searchAnswered(turn, text, hit);
        });
}

void TForm1::searchAnswered(quint64 turn, const QString& text, const geo::SearchResult& hit) {
    // Another photo or position took the panel while the service answered.
    if (turn != fPanelTurn) return;
    // Only what the user typed and plain words reach the message, never the
    // server's text.
    const QString asked = QString::fromStdU16String(platform::PlainLine(text.trimmed().toStdU16String()));
    switch (hit.status) {
    case geo::SearchStatus::NoHit:
        appdialogs::ShowMessage(this, QStringLiteral("No place found for \"%1\"").arg(asked));
        return;
    case geo::SearchStatus::Failed:
        appdialogs::ShowError(this, QStringLiteral("The search for \"%1\" failed: %2")
                                        .arg(asked, QString::fromStdString(hit.error)));
        return;
    case geo::SearchStatus::Found:
        break;
    }
    plat->setText(photoinfo::CoordinateText(hit.lat));
    plong->setText(photoinfo::CoordinateText(hit.lon));
    panelEdited(PanelField::Gps);
    showPlaceOf(plat->text(), plong->text());
}
