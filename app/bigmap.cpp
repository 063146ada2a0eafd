#include "app/bigmap.h"

#include "app/mainwindow.h"
#include "app/mapreadback.h"
#include "app/mapview.h"

#include <QVBoxLayout>
#include <QWebEngineView>

Tbigmap::Tbigmap(TForm1* form1, QWidget* parent) : QWidget(parent, Qt::Window), fForm1(form1) {
    setObjectName(QStringLiteral("bigmap"));
    setWindowTitle(QStringLiteral("Map View"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    mapviewer = CreateMapView(this, false);
    mapviewer->setObjectName(QStringLiteral("mapviewer"));
    layout->addWidget(mapviewer);
    // Where the user puts the marker here goes into the main window's fields.
    readback = new MapReadBack(mapviewer);
    connect(readback, &MapReadBack::inputsRead, form1, &TForm1::mapviewerCommandStateChange);
    resize(823, 464);
}
