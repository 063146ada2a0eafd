#pragma once
// Reads the map page's hidden inputs a few times a second: where the user has
// put the marker ("nowlat", "nowlong") and the zoom ("dzoom"). The page has no
// other way to talk to the program.
#include <QObject>
#include <QVariantMap>

class QTimer;
class QWebEngineView;

class MapReadBack : public QObject {
    Q_OBJECT
public:
    explicit MapReadBack(QWebEngineView* view, int intervalMs = 250);
    // Reads the inputs once now (the timer does it regularly).
    void readNow();

signals:
    // The values of every input under the page body, by id in lower case (the
    // last one wins when ids repeat). Not sent when the page has no body.
    void inputsRead(const QVariantMap& inputs);

private:
    QWebEngineView* fView;
    QTimer* fTimer;
};
