#pragma once
// The embedded map browser of both windows. The main window's view sends every
// link to the system's web browser and keeps the map.
#include <QWebEnginePage>

class QWebEngineView;
class QWidget;

class MapPage : public QWebEnginePage {
    Q_OBJECT
public:
    MapPage(bool openLinksOutside, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    bool fOpenLinksOutside;
};

// A browser for the map page: local page files may load the tiles from the web,
// and the page shows no scroll bars.
QWebEngineView* CreateMapView(QWidget* parent, bool openLinksOutside);
