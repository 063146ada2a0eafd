// "Export List" and "About": the tool-bar buttons whose work lives in its own
// classes (CSV export, the About box).
#include "app/mainwindow.h"

#include "app/aboutpage.h"
#include "app/appdialogs.h"
#include "app/csvexport.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoinfo.h"
#include "app/updatemodule.h"
#include "geo/nominatim.h"
#include "update/updatecheck.h"

#include <QProgressBar>
#include <QToolButton>

namespace {

// The gauge back on its usual 0 to 100 scale, showing the same fill, so that the
// status-bar animation works after the export set another maximum.
void RescaleGauge(QProgressBar* gauge)
{
    if (gauge->maximum() == 100) return;
    const int fill = gauge->maximum() > 0 ? gauge->value() * 100 / gauge->maximum() : 0;
    gauge->setRange(0, 100);
    gauge->setValue(fill);
}

// While the export lets the window handle its messages, its button cannot start another.
class ButtonsOff {
public:
    explicit ButtonsOff(std::initializer_list<QWidget*> buttons) : fButtons(buttons)
    {
        for (QWidget* b : fButtons) b->setEnabled(false);
    }
    ~ButtonsOff()
    {
        for (QWidget* b : fButtons) b->setEnabled(true);
    }
    ButtonsOff(const ButtonsOff&) = delete;
    ButtonsOff& operator=(const ButtonsOff&) = delete;

private:
    QList<QWidget*> fButtons;
};

} // namespace

void TForm1::sBitBtn4Click() { exportcsv(); }

void TForm1::exportcsv()
{
    TCsvExporter exporter;
    exporter.getdate = [this](const QDateTime& takenOn) { return photoinfo::DateText(takenOn, formats); };
    exporter.dogeocode = [this](const QString& lat, const QString& lng) {
        const geo::gpsinfo found = dogeocode(lat, lng);
        return TCsvPlace{QString::fromStdString(found.place), QString::fromStdString(found.address),
                         QString::fromStdString(found.country)};
    };
    exporter.setGaugeMaximum = [this](int maximum) { progressbar1->setMaximum(maximum); };
    exporter.setGaugeProgress = [this](int progress) { progressbar1->setValue(progress); };
    TCsvExportHooks hooks;
    hooks.showMessage = [](QWidget* parent, const QString& text) { appdialogs::ShowMessage(parent, text); };
    hooks.showError = [](QWidget* parent, const QString& text) { appdialogs::ShowError(parent, text); };
    const quint64 pagesBefore = fPageNumber;
    {
        ButtonsOff off{sBitBtn4};
        ::exportcsv(this, filelistingModel->fileNames(), exporter, hooks);
    }
    // The export drew each photo's position in turn; the map goes back to what
    // the panel shows.
    if (fPageNumber != pagesBefore) redrawMapForPanel();
    RescaleGauge(progressbar1);
}

void TForm1::sBitBtn3Click()
{
    if (!fAboutpage) return;
    fAboutpage->checkforupdates = [this] { checkforupdates(); };
    fAboutpage->showAbout(QStringLiteral("v") + QLatin1String(update::kBuiltInVersion) + QLatin1Char(' ') + vertype);
}

void TForm1::checkforupdates()
{
    if (!fUpdatemodule) return;
    // Messages belong to the About box, which stays open behind them.
    QWidget* owner = fAboutpage && fAboutpage->isVisible() ? static_cast<QWidget*>(fAboutpage) : this;
    ::checkforupdates(owner, fUpdatemodule);
}
