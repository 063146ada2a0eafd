#pragma once
// The map window: a larger view of the same map page as the main window's.
#include <QWidget>

class MapReadBack;
class QWebEngineView;
class TForm1;

class Tbigmap : public QWidget {
    Q_OBJECT
public:
    explicit Tbigmap(TForm1* form1, QWidget* parent = nullptr);
    QWebEngineView* mapviewer = nullptr;
    // Shows the pages in mapviewer and reads them back.
    MapReadBack* readback = nullptr;

private:
    TForm1* fForm1;
};
