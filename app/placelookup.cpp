#include "app/placelookup.h"

#include "app/backgroundcall.h"

#include <QTimer>

#include <exception>

PlaceLookup::PlaceLookup(QObject* parent) : QObject(parent), fSettle(new QTimer(this))
{
    fSettle->setSingleShot(true);
    fSettle->setInterval(kSettleMs);
    connect(fSettle, &QTimer::timeout, this, &PlaceLookup::sendNext);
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
    if (fOut && fOutTicket != fHeldTicket) fOut->store(true);
}

bool PlaceLookup::pending(quint64 ticket) const
{
    if (ticket == 0) return false;
    return (fWanted && fWanted->ticket == ticket) || (fHeld && fHeld->ticket == ticket) ||
           (fOut && fOutTicket == ticket && !fOut->load());
}

bool PlaceLookup::hold(quint64 ticket)
{
    if (!pending(ticket)) return false;
    fHeldTicket = ticket;
    if (fWanted && fWanted->ticket == ticket) {
        fHeld = std::move(fWanted);
        fWanted.reset();
        fSettle->stop();
        sendNext();
    }
    return true;
}

void PlaceLookup::release()
{
    // Held no more, and asked after: the answer out is nobody's now.
    if (fOut && fOutTicket == fHeldTicket && fWanted) fOut->store(true);
    fHeldTicket = 0;
    if (!fHeld) return;
    if (!fWanted) {
        fWanted = std::move(fHeld);
        if (!fOut) fSettle->start();
    }
    fHeld.reset();
}

void PlaceLookup::sendNext()
{
    if (fOut) return; // the request out ends first, then this one goes
    std::optional<Asked>& next = fHeld ? fHeld : fWanted;
    if (!next) return;
    const Asked asked = *next;
    next.reset();
    const geo::CancelFlag out = fOut = geo::NewCancelFlag();
    fOutTicket = asked.ticket;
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
            fOutTicket = 0;
            if (told)
                emit answered(asked.ticket, QString::fromStdString(asked.lat), QString::fromStdString(asked.lon),
                              result);
            if (fHeld || (fWanted && !fSettle->isActive())) sendNext();
        });
}
