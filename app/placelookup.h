#pragma once
// The reverse geocoding the information panel asks for, off the window's
// thread. At most one request is out at a time. What is asked waits a short
// settle delay before it goes, and a later ask replaces an earlier one that
// has not been answered: the request out is cancelled and its answer never
// told. So a burst of photos shown one after another sends one request, for
// the photo shown last, and the service's one request per second holds.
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
    // with the answer. Whatever was asked before and not yet answered is dropped.
    void ask(quint64 ticket, const std::string& lat, const std::string& lon);
    // Drops whatever was asked and not yet answered.
    void cancel();

    // How long an ask waits for the next one before its request goes.
    static constexpr int kSettleMs = 150;

signals:
    // The answer for what was asked last, with the texts it was asked with.
    void answered(quint64 ticket, const QString& lat, const QString& lon, const geo::ReverseResult& result);

private:
    struct Asked {
        quint64 ticket = 0;
        std::string lat, lon;
    };
    void sendWanted();

    QTimer* fSettle;
    std::optional<Asked> fWanted; // asked, not yet sent
    geo::CancelFlag fOut;         // the request out, if any
};
