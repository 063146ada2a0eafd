// "Update Photo": the click takes everything it asks for from the window at
// once, and the photos are written on a worker thread while the window stays
// the user's. What the user does meanwhile (other photos, other values, Clear
// List) changes nothing that is written. The run can be cancelled, and closing
// the window waits for the photo in hand.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/mainwindow_updaterun.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "geo/httpclient.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <filesystem>

namespace {

// The selected photos in list order.
QStringList SelectedPhotos(const TForm1& w) {
    QList<int> rows;
    for (const QModelIndex& index : w.filelisting->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    QStringList paths;
    for (int row : rows)
        paths << w.filelistingModel->fileName(row);
    return paths;
}

// A photo's file name as the status bar shows it: no control characters, not
// longer than a status line.
QString ShownName(const QString& photo) {
    return QString::fromStdString(geo::OutsideText(QFileInfo(photo).fileName().toStdString(), 120));
}

} // namespace

TUpdateRequest TForm1::updateRequest() const {
    TUpdateRequest r;
    r.photos = SelectedPhotos(*this);
    r.shownPhoto = shownPhoto;
    r.shownIdentity = shownIdentity;
    r.saveGps = savegps->isChecked();
    r.saveNotes = savenotes->isChecked();
    r.saveKeywords = savekeywords->isChecked();
    r.preserveDates = preserveddate->isChecked();
    r.gpsEdited = gpsEdited;
    r.notesEdited = notesEdited;
    r.keywordsEdited = keywordsEdited;
    r.latitude = plat->text();
    r.longitude = plong->text();
    r.notes = pnote->toPlainText();
    r.place = pplace->text();
    r.address = paddress->toPlainText();
    r.country = pcountry->text();
    r.placeForPosition = placeForPosition;
    return r;
}

void TForm1::BitBtn1Click() {
    btnUpdatePhoto->click();
}

void TForm1::btnUpdatePhotoClick() {
    if (fRun) return; // its buttons are off while a run works
    const TUpdateRequest request = updateRequest();
    if (const QString problem = TPhotoUpdater::CheckRequest(request); !problem.isEmpty()) {
        appdialogs::ShowMessage(this, problem);
        return;
    }
    startUpdateRun(request);
}

void TForm1::startUpdateRun(const TUpdateRequest& request) {
    fRun = std::make_unique<UpdateRun>();
    UpdateRun* run = fRun.get();
    run->request = request;
    run->editsAtClick = fEdits;
    run->loadsAtClick = fLoads;
    run->updater.apppath = apppath;
    // Told from the run's thread; shown by the window's, which may be busy a
    // moment: the newest word wins.
    run->updater.onProgress = [this](int index, int count, const QString& photo) {
        QMetaObject::invokeMethod(
            this, [this, index, count, photo] { updateRunProgress(index, count, photo); },
            Qt::QueuedConnection);
    };
    run->thread = QThread::create([run] { run->report = run->updater.Run(run->request, &run->cancel); });
    connect(run->thread, &QThread::finished, this, &TForm1::updateRunEnded, Qt::QueuedConnection);

    btnUpdatePhoto->setEnabled(false);
    BitBtn1->setEnabled(false);
    btnCancelUpdate->setEnabled(true);
    btnCancelUpdate->show();
    bartimer->stop();
    const int count = static_cast<int>(run->request.photos.size());
    progressbar1->setRange(0, std::max(count, 1));
    progressbar1->setValue(0);
    progressbar1->setTextVisible(true);
    bstatus->setText(count == 1 ? QStringLiteral("Starting to update the photo")
                                : QStringLiteral("Starting to update %1 photos").arg(count));
    run->thread->start();
}

void TForm1::updateRunProgress(int index, int count, const QString& photo) {
    if (!fRun) return; // a word that came after the run's end
    progressbar1->setRange(0, std::max(count, 1));
    progressbar1->setValue(std::clamp(index, 0, count));
    if (fRun->cancel) return; // the status bar says the run is stopping
    bstatus->setText(
        QStringLiteral("Updating photo %1 of %2: %3").arg(index + 1).arg(count).arg(ShownName(photo)));
}

void TForm1::btnCancelUpdateClick() {
    if (!fRun) return;
    fRun->cancel = true;
    btnCancelUpdate->setEnabled(false);
    bstatus->setText(QStringLiteral("Stopping after the photo in hand"));
}

void TForm1::updateRunEnded() {
    if (!fRun || !fRun->thread->isFinished()) return;
    const std::unique_ptr<UpdateRun> run = std::move(fRun);
    run->thread->wait();

    runEndedInWindow();

    // The photo shown was written: the panel shows what its file holds now,
    // unless the user has changed the panel since the click.
    const bool editedSince = fEdits != run->editsAtClick && (gpsEdited || notesEdited || keywordsEdited);
    if (!shownPhoto.isEmpty() && !editedSince && run->request.photos.contains(shownPhoto) &&
        !(platform::IdentifyFile(std::filesystem::path(shownPhoto.toStdU16String())) == shownIdentity)) {
        const int row = static_cast<int>(filelistingModel->fileNames().indexOf(shownPhoto));
        if (row >= 0) showphoto(row);
    } else if (editedSince && fLoads == run->loadsAtClick && shownPhoto == run->request.shownPhoto) {
        // The panel keeps the user's new edits, and still holds the photo shown at
        // the click: its fields that were not edited show what the run wrote, or
        // what the photo held and still holds. It stands for the file as written,
        // so that the next update of it is not taken for another program's change.
        for (const TPhotoOutcome& p : run->report.photos)
            if (p.path == shownPhoto && (p.kind == TPhotoOutcome::Kind::Updated ||
                                         p.kind == TPhotoOutcome::Kind::ToolFailed ||
                                         p.kind == TPhotoOutcome::Kind::ToolMissing))
                shownIdentity = platform::IdentifyFile(std::filesystem::path(shownPhoto.toStdU16String()));
    }

    const QString text = run->report.Text();
    if (run->report.AllUpdated())
        appdialogs::ShowMessage(this, text);
    else
        appdialogs::ShowError(this, text);

    if (fCloseAfterRun) close();
}
