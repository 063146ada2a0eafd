#include "app/placelookup.h"

#include "app/backgroundcall.h"

#include <QTimer>

#include <exception>

PlaceLookup::PlaceLookup(QObject* parent) : QObject(parent), fSettle(new QTimer(this))
{
    fSettle->setSingleShot(true);
    fSettle->setInterval(kSettleMs);
    connect(fSettle, &QTimer::timeout, this, &PlaceLookup::sendWanted);
}

PlaceLookup::~PlaceLookup()
{
    if (fOut) fOut->store(true);
}

void PlaceLookup::ask(quint64 ticket, const std::string& lat, const std::string& lon)
{
    cancel();
    fWanted = Asked{ticket, lat, lon};
    fSettle->start();
}

void PlaceLookup::cancel()
{
    fWanted.reset();
    fSettle->stop();
    // The request out stays out until its worker has ended, so that no second
    // one joins it; its answer is not told.
    if (fOut) fOut->store(true);
}

void PlaceLookup::sendWanted()
{
    if (!fWanted || fOut) return; // the request out ends first, then this one goes
    const Asked asked = *fWanted;
    fWanted.reset();
    const geo::CancelFlag out = fOut = geo::NewCancelFlag();
    RunInBackground(
        this, out,
        [lat = asked.lat, lon = asked.lon](const geo::CancelFlag& cancel) {
            geo::HttpOptions options = geo::DefaultHttpOptions();
            options.cancel = cancel;
            try {
                return geo::ReverseGeocode(lat, lon, options);
            } catch (const std::exception&) { // out of memory, at worst
                geo::ReverseResult failed;
                failed.error = "the service's reply could not be read";
                return failed;
            }
        },
        [this, asked, out](const geo::ReverseResult& result) {
            const bool told = !out->load();
            fOut.reset();
            if (told)
                emit answered(asked.ticket, QString::fromStdString(asked.lat), QString::fromStdString(asked.lon),
                              result);
            if (fWanted && !fSettle->isActive()) sendWanted();
        });
}
