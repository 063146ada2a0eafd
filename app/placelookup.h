#pragma once
// The reverse geocoding the information panel asks for, off the window's
// thread. At most one request is out at a time. What is asked waits a short
// settle delay before it goes, and a later ask replaces an earlier one that
// has not been answered: the request out is cancelled and its answer never
// told. So a burst of photos shown one after another sends one request, for
// the photo shown last, and the service's one request per second holds.
//
// A lookup that a click on "Update Photo" waits for is held: it goes at once,
// nothing the panel asks later replaces it, and its answer is told.
#include "geo/nominatim.h"

#include <QObject>
#include <QString>

#include <optional>
#include <string>

class QTimer;

class PlaceLookup : public QObject {
    Q_OBJECT
public:
    explicit PlaceLookup(QObject* parent = nullptr);
    // Cancels the request out; its worker ends on its own, within a second.
    ~PlaceLookup() override;

    // Asks for the place at lat, lon (decimal texts with "."); ticket comes back
    // with the answer. Whatever was asked before and not yet answered is
    // dropped, but for a held lookup.
    void ask(quint64 ticket, const std::string& lat, const std::string& lon);
    // Drops whatever was asked and not yet answered, but for a held lookup.
    void cancel();
    // Whether the lookup asked with ticket is still to answer.
    bool pending(quint64 ticket) const;
    // Holds the lookup asked with ticket: it is sent now, if it waits, and its
    // answer is told whatever is asked or cancelled meanwhile. False when no
    // such lookup is pending.
    bool hold(quint64 ticket);
    // No lookup is held any more; one held and not yet sent goes back to
    // waiting its turn, unless a later one has been asked since.
    void release();

    // How long an ask waits for the next one before its request goes.
    static constexpr int kSettleMs = 150;

signals:
    // The answer for what was asked last, or held, with the texts it was asked with.
    void answered(quint64 ticket, const QString& lat, const QString& lon, const geo::ReverseResult& result);

private:
    struct Asked {
        quint64 ticket = 0;
        std::string lat, lon;
    };
    // Sends what is held, else what is wanted, once no request is out.
    void sendNext();

    QTimer* fSettle;
    std::optional<Asked> fWanted; // asked, not yet sent
    std::optional<Asked> fHeld;   // held, not yet sent: it goes before fWanted
    quint64 fHeldTicket = 0;      // the lookup held, sent or not; 0: none
    geo::CancelFlag fOut;         // the request out, if any
    quint64 fOutTicket = 0;
};
