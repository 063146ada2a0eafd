// "Export List" and "About": the tool-bar buttons whose work lives in its own
// classes (CSV export, the About box). The export runs on a worker thread and
// shows its progress and "Cancel" in the status bar, as an update run does.
#include "app/mainwindow.h"

#include "app/aboutpage.h"
#include "app/appdialogs.h"
#include "app/csvexport.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoinfo.h"
#include "app/updatemodule.h"
#include "geo/mappage.h"
#include "geo/nominatim.h"
#include "update/updatecheck.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

void TForm1::sBitBtn4Click() { exportcsv(); }

void TForm1::exportcsv()
{
    if (fExport) return; // its button is off while the list is exported
    if (updating()) {
        appdialogs::ShowMessage(this, QStringLiteral("Photos are being updated. Export the list once they are done."));
        return;
    }
    // The list as it stands now: what the user does with it meanwhile changes
    // nothing that is exported.
    const QStringList photos = filelistingModel->fileNames();
    TCsvExportHooks hooks;
    hooks.showMessage = [](QWidget* parent, const QString& text) { appdialogs::ShowMessage(parent, text); };
    QString fileName;
    {
        // The save dialog lets the window handle its messages: no second export meanwhile.
        sBitBtn4->setEnabled(false);
        fileName = ChooseExportFile(this, photos, hooks);
        sBitBtn4->setEnabled(true);
    }
    if (fileName.isEmpty() || updating()) return;

    TCsvExporter exporter;
    // The worker has copies of what it reads of the window.
    exporter.getdate = [formats = formats](const QDateTime& takenOn) { return photoinfo::DateText(takenOn, formats); };
    exporter.dogeocode = [](const QString& lat, const QString& lng, const geo::CancelFlag& cancel) {
        geo::HttpOptions options = geo::DefaultHttpOptions();
        options.cancel = cancel;
        const geo::ReverseResult found = geo::ReverseGeocode(geo::CleanCoordinate(lat.toStdString()),
                                                             geo::CleanCoordinate(lng.toStdString()), options);
        if (found.status != geo::ReverseStatus::Found) return TCsvPlace{};
        return TCsvPlace{QString::fromStdString(found.info.place), QString::fromStdString(found.info.address),
                         QString::fromStdString(found.info.country)};
    };
    fExport = new TCsvExportRun(std::move(exporter), photos, fileName, this);
    connect(fExport, &TCsvExportRun::progress, this, &TForm1::exportProgress);
    connect(fExport, &TCsvExportRun::ended, this, &TForm1::exportEnded);

    // The status bar's Cancel and gauge, as an update run has them; the two do
    // not go at once.
    sBitBtn4->setEnabled(false);
    btnUpdatePhoto->setEnabled(false);
    BitBtn1->setEnabled(false);
    fCancelUpdateTip = btnCancelUpdate->toolTip();
    btnCancelUpdate->setToolTip(QStringLiteral("Stop the export; no file is written"));
    connect(btnCancelUpdate, &QPushButton::clicked, this, &TForm1::btnCancelExportClick, Qt::UniqueConnection);
    btnCancelUpdate->setEnabled(true);
    btnCancelUpdate->show();
    bartimer->stop();
    exportProgress(0, fExport->count());
    fExport->start();
}

void TForm1::exportProgress(int index, int count)
{
    if (!fExport) return; // a word that came after the export's end
    progressbar1->setRange(0, std::max(count, 1));
    progressbar1->setValue(std::clamp(index, 0, count));
    progressbar1->setTextVisible(true);
    if (fExport->cancelled()) return; // the status bar says the export is stopping
    bstatus->setText(QStringLiteral("Exporting photo %1 of %2").arg(index + 1).arg(count));
}

void TForm1::btnCancelExportClick()
{
    if (!fExport) return;
    fExport->cancel();
    btnCancelUpdate->setEnabled(false);
    bstatus->setText(QStringLiteral("Stopping the export"));
}

void TForm1::exportEnded()
{
    if (!fExport || fExport->outcome() == TCsvExportRun::Outcome::Running) return;
    const TCsvExportRun::Outcome outcome = fExport->outcome();
    const QString message = fExport->message();
    fExport->deleteLater();
    fExport = nullptr;

    btnCancelUpdate->setToolTip(fCancelUpdateTip);
    sBitBtn4->setEnabled(true);
    runEndedInWindow();

    // The user chose to close: nothing more to say.
    if (fCloseAfterRun) {
        close();
        return;
    }
    switch (outcome) {
    case TCsvExportRun::Outcome::Saved:
        appdialogs::ShowMessage(this, message);
        break;
    case TCsvExportRun::Outcome::Failed:
        appdialogs::ShowError(this, message);
        break;
    case TCsvExportRun::Outcome::Cancelled:
        bstatus->setText(message);
        break;
    case TCsvExportRun::Outcome::Running:
        break;
    }
}

void TForm1::runEndedInWindow()
{
    btnCancelUpdate->hide();
    btnUpdatePhoto->setEnabled(true);
    BitBtn1->setEnabled(true);
    progressbar1->setRange(0, 100);
    progressbar1->setValue(0);
    progressbar1->setTextVisible(false);
    bstatus->clear();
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
    // The About box's button, where the check was started, says it is checking.
    ::checkforupdates(owner, fUpdatemodule, [about = QPointer<Taboutpage>(fAboutpage)](bool checking) {
        if (about) about->showChecking(checking);
    });
}
