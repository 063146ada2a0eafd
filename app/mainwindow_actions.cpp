// "Update Photo", "Export List" and "About": the tool-bar and panel buttons whose
// work lives in its own classes (updating photos, CSV export, the About box).
#include "app/mainwindow.h"

#include "app/aboutpage.h"
#include "app/appdialogs.h"
#include "app/csvexport.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoupdater.h"
#include "app/updatemodule.h"
#include "geo/nominatim.h"
#include "update/updatecheck.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

// The selected photos in list order.
QStringList SelectedPhotos(const TForm1& w)
{
    QList<int> rows;
    for (const QModelIndex& index : w.filelisting->selectionModel()->selectedRows()) rows << index.row();
    std::sort(rows.begin(), rows.end());
    QStringList paths;
    for (int row : rows) paths << w.filelistingModel->fileName(row);
    return paths;
}

// The gauge back on its usual 0 to 100 scale, showing the same fill, so that the
// status-bar animation works after a run that set another maximum.
void RescaleGauge(QProgressBar* gauge)
{
    if (gauge->maximum() == 100) return;
    const int fill = gauge->maximum() > 0 ? gauge->value() * 100 / gauge->maximum() : 0;
    gauge->setRange(0, 100);
    gauge->setValue(fill);
}

// The run reads the panel and moves the status bar of the window.
void ConnectUpdater(TForm1* w, TPhotoUpdater& u)
{
    u.apppath = w->apppath;
    u.readPanel = [w] {
        TUpdateChoices p;
        p.saveGps = w->savegps->isChecked();
        p.saveNotes = w->savenotes->isChecked();
        p.saveKeywords = w->savekeywords->isChecked();
        p.preserveDates = w->preserveddate->isChecked();
        p.latitude = w->plat->text();
        p.longitude = w->plong->text();
        p.notes = w->pnote->toPlainText();
        p.keywords = w->pkeywords->toPlainText();
        p.place = w->pplace->text();
        p.address = w->paddress->toPlainText();
        p.country = w->pcountry->text();
        return p;
    };
    u.setStatus = [w](const QString& text) { w->bstatus->setText(text); };
    u.setGaugeMaximum = [w](int maximum) { w->progressbar1->setMaximum(maximum); };
    u.setGaugeProgress = [w](int progress) { w->progressbar1->setValue(progress); };
    u.setGaugeTextVisible = [w](bool shown) { w->progressbar1->setTextVisible(shown); };
    u.stopBarTimer = [w] { w->bartimer->stop(); };
    u.showMessage = [w](TPhotoUpdater::MessageKind kind, const QString& text) {
        switch (kind) {
        case TPhotoUpdater::MessageKind::Info: appdialogs::ShowMessage(w, text); break;
        case TPhotoUpdater::MessageKind::Failure: appdialogs::ShowError(w, text); break;
        case TPhotoUpdater::MessageKind::ToolFailure: appdialogs::ShowToolError(text); break;
        }
    };
}

// While a run lets the window handle its messages, its buttons cannot start another.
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

void TForm1::BitBtn1Click() { btnUpdatePhoto->click(); }

void TForm1::btnUpdatePhotoClick()
{
    TPhotoUpdater u;
    ConnectUpdater(this, u);
    {
        ButtonsOff off{btnUpdatePhoto, BitBtn1};
        u.btnUpdatePhotoClick(SelectedPhotos(*this));
    }
    if (!u.mCommand.isEmpty()) mCommand = (QStringList{u.mCommand} + u.mArguments).join(QLatin1Char(' '));
    mOutputs = u.mOutputs;
    RescaleGauge(progressbar1);
}

void TForm1::updatephotos()
{
    TPhotoUpdater u;
    ConnectUpdater(this, u);
    {
        ButtonsOff off{btnUpdatePhoto, BitBtn1};
        u.updatephotos(SelectedPhotos(*this));
    }
    if (!u.mCommand.isEmpty()) mCommand = (QStringList{u.mCommand} + u.mArguments).join(QLatin1Char(' '));
    mOutputs = u.mOutputs;
    RescaleGauge(progressbar1);
}

void TForm1::sBitBtn4Click() { exportcsv(); }

void TForm1::exportcsv()
{
    TCsvExporter exporter;
    exporter.getdate = [this](const QString& exifDate, const QString& path) { return getdate(exifDate, path); };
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
