#include "app/mapview.h"

#include "app/appdialogs.h"

#include <QWebEngineSettings>
#include <QWebEngineView>

MapPage::MapPage(bool openLinksOutside, QObject* parent)
    : QWebEnginePage(parent), fOpenLinksOutside(openLinksOutside) {}

bool MapPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (fOpenLinksOutside && url.toString().contains(QLatin1String("http"))) {
        appdialogs::OpenUrl(url);
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

QWebEngineView* CreateMapView(QWidget* parent, bool openLinksOutside) {
    auto* view = new QWebEngineView(parent);
    auto* page = new MapPage(openLinksOutside, view);
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    return view;
}
