#include "app/mapreadback.h"

#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {
// Collects the inputs of a page that has finished loading, with the address it
// was loaded from; no data of the program goes into the script.
const char kReadInputs[] = R"((function () {
  if (document.readyState !== 'complete' || !document.body) return null;
  var result = {};
  var inputs = document.body.getElementsByTagName('input');
  for (var i = 0; i < inputs.length; i++) result[String(inputs[i].id).toLowerCase()] = String(inputs[i].value);
  return {page: String(location.href), inputs: result};
})())";

// No border and no scroll bars around the map.
const char kTidyFrame[] = R"((function () {
  if (!document.body) return;
  document.body.style.border = 'none';
  document.body.style.overflow = 'hidden';
})())";

// A page that has not answered a read in this time is read anew.
constexpr qint64 kGiveUpMs = 2000;

int gDefaultInterval = 250;
} // namespace

int MapReadBack::DefaultInterval() {
    return gDefaultInterval;
}

void MapReadBack::SetDefaultInterval(int ms) {
    gDefaultInterval = ms;
}

bool SameMapPage(const QUrl& a, const QUrl& b) {
    return a.isLocalFile() && b.isLocalFile() && a.toLocalFile() == b.toLocalFile() && a.query() == b.query();
}

MapReadBack::MapReadBack(QWebEngineView* view, int intervalMs)
    : QObject(view), fView(view), fTimer(new QTimer(this)) {
    fTimer->setInterval(intervalMs);
    connect(fTimer, &QTimer::timeout, this, &MapReadBack::readNow);
    fTimer->start();
    connect(view, &QWebEngineView::loadFinished, this,
            [this](bool) { fView->page()->runJavaScript(QString::fromLatin1(kTidyFrame)); });
}

void MapReadBack::showPage(const QUrl& page) {
    fPage = page;
    fReading.invalidate();
    fView->load(page);
}

void MapReadBack::readNow() {
    if (fPage.isEmpty()) return;
    if (fReading.isValid() && fReading.elapsed() < kGiveUpMs) return;
    fReading.start();
    const QUrl asked = fPage;
    fView->page()->runJavaScript(
        QString::fromLatin1(kReadInputs), [self = QPointer<MapReadBack>(this), asked](const QVariant& v) {
            if (!self) return;
            if (self->fPage == asked) self->fReading.invalidate();
            const QVariantMap answer = v.toMap();
            if (v.typeId() != QMetaType::QVariantMap || !SameMapPage(QUrl(answer.value(QStringLiteral("page")).toString()), asked))
                return;
            const QVariantMap inputs = answer.value(QStringLiteral("inputs")).toMap();
            // Handed on from the event loop; by then the page may have gone.
            QMetaObject::invokeMethod(
                self,
                [self, asked, inputs] {
                    if (self && self->fPage == asked) emit self->inputsRead(inputs);
                },
                Qt::QueuedConnection);
        });
}
