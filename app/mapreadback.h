#pragma once
// Shows the map page in one view and reads its hidden inputs a few times a
// second: where the user has put the marker ("nowlat", "nowlong") and the zoom
// ("dzoom"). The page has no other way to talk to the program.
//
// Only the page last asked for is read, and only once it has loaded: a page on
// its way out, one half loaded, or one the user reached by a link says nothing.
// The values are handed on from the event loop, never from inside the page
// script's answer, so a receiver may take its time.
#include <QElapsedTimer>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

class QTimer;
class QWebEngineView;

class MapReadBack : public QObject {
    Q_OBJECT
public:
    explicit MapReadBack(QWebEngineView* view, int intervalMs = DefaultInterval());
    // Loads a page into the view; from now on only this page is read.
    void showPage(const QUrl& page);
    // Reads the inputs once now (the timer does it regularly).
    void readNow();

    // The interval of read-backs made from now on (tests shorten it).
    static int DefaultInterval();
    static void SetDefaultInterval(int ms);

signals:
    // The values of every input under the page body, by id in lower case (the
    // last one wins when ids repeat).
    void inputsRead(const QVariantMap& inputs);

private:
    QWebEngineView* fView;
    QTimer* fTimer;
    QUrl fPage;
    // A read is out; a new one waits for it unless the page never answers.
    QElapsedTimer fReading;
};

// Whether two addresses name the same page file and the same drawing of it.
bool SameMapPage(const QUrl& a, const QUrl& b);
