#include "app/mapreadback.h"

#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {
// Collects the inputs; no data of the program goes into the script.
const char kReadInputs[] = R"((function () {
  if (!document.body) return null;
  var result = {};
  var inputs = document.body.getElementsByTagName('input');
  for (var i = 0; i < inputs.length; i++) result[String(inputs[i].id).toLowerCase()] = String(inputs[i].value);
  return result;
})())";

// No border and no scroll bars around the map.
const char kTidyFrame[] = R"((function () {
  if (!document.body) return;
  document.body.style.border = 'none';
  document.body.style.overflow = 'hidden';
})())";
} // namespace

MapReadBack::MapReadBack(QWebEngineView* view, int intervalMs)
    : QObject(view), fView(view), fTimer(new QTimer(this)) {
    fTimer->setInterval(intervalMs);
    connect(fTimer, &QTimer::timeout, this, &MapReadBack::readNow);
    fTimer->start();
    connect(view, &QWebEngineView::loadFinished, this,
            [this](bool) { fView->page()->runJavaScript(QString::fromLatin1(kTidyFrame)); });
}

void MapReadBack::readNow() {
    if (fView->url().isEmpty()) return;
    fView->page()->runJavaScript(QString::fromLatin1(kReadInputs),
                                 [self = QPointer<MapReadBack>(this)](const QVariant& v) {
                                     if (self && v.typeId() == QMetaType::QVariantMap)
                                         emit self->inputsRead(v.toMap());
                                 });
}
