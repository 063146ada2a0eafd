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
#include "app/placelookup.h"
#include "geo/httpclient.h"
#include "platform/plaintext.h"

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
#include <chrono>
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
    return QString::fromStdU16String(platform::PlainLine(QFileInfo(photo).fileName().toStdU16String(), 120));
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
    r.placeEdited = placeEdited;
    r.addressEdited = addressEdited;
    r.countryEdited = countryEdited;
    r.latitude = plat->text();
    r.longitude = plong->text();
    r.notes = pnote->toPlainText();
    r.keywordsAdded = fKeywordEdits.added;
    r.keywordsRemoved = fKeywordEdits.removed;
    r.place = pplace->text();
    r.address = paddress->toPlainText();
    r.country = pcountry->text();
    r.placeForPosition = placeForPosition;
    r.lookingUpPlace = placeLookupOut();
    return r;
}

void TForm1::BitBtn1Click() {
    btnUpdatePhoto->click();
}

void TForm1::btnUpdatePhotoClick() {
    if (updating()) return; // its buttons are off while a run works or waits
    const TUpdateRequest request = updateRequest();
    if (const QString problem = TPhotoUpdater::CheckRequest(request); !problem.isEmpty()) {
        appdialogs::ShowMessage(this, problem);
        return;
    }
    // Nothing ticked was edited: no photo is opened, and that is no error.
    if (request.NothingToWrite()) {
        appdialogs::ShowMessage(this, QStringLiteral("Nothing to write: none of the ticked fields has been edited "
                                                     "since the photo was shown."));
        return;
    }
    // The place of the new position is on its way: the click waits for it, so
    // that the position does not go in beside a place that belongs elsewhere.
    if (request.WritesGps() && request.lookingUpPlace) {
        waitForPlace(request);
        return;
    }
    startUpdateRun(request);
}

void TForm1::waitForPlace(const TUpdateRequest& request) {
    // A position whose typing has only just paused is looked up now.
    if (fTypedPosition->isActive()) {
        fTypedPosition->stop();
        showPlaceOf(plat->text(), plong->text());
    }
    if (!fPlaceLookup->hold(fPanelTurn)) {
        // Nothing is on its way after all (the map page could not be drawn).
        TUpdateRequest withoutPlace = request;
        withoutPlace.lookingUpPlace = false;
        startUpdateRun(withoutPlace);
        return;
    }
    fPlaceWait = std::make_unique<PlaceWait>();
    fPlaceWait->request = request;
    fPlaceWait->turn = fPanelTurn;
    // The lookup ends by itself within its time limit, answered or not; the
    // window's own limit is the same with room for the request's turn to go.
    if (!fPlaceWaitLimit) {
        fPlaceWaitLimit = new QTimer(this);
        fPlaceWaitLimit->setSingleShot(true);
        connect(fPlaceWaitLimit, &QTimer::timeout, this, [this] { placeWaitEnded(nullptr); });
    }
    const auto limit = geo::DefaultHttpOptions().timeout + std::chrono::seconds(3);
    fPlaceWaitLimit->start(limit);

    btnUpdatePhoto->setEnabled(false);
    BitBtn1->setEnabled(false);
    fCancelUpdateTip = btnCancelUpdate->toolTip();
    btnCancelUpdate->setToolTip(
        QStringLiteral("Stop waiting: the position is written without a place, and each "
                       "photo's old place is removed"));
    btnCancelUpdate->setEnabled(true);
    btnCancelUpdate->show();
    bartimer->stop();
    bstatus->setText(QStringLiteral("Waiting up to %1 s for the new position's place; Cancel writes it without one")
                         .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

void TForm1::placeWaitEnded(const geo::ReverseResult* result) {
    if (!fPlaceWait) return;
    const std::unique_ptr<PlaceWait> wait = std::move(fPlaceWait);
    fPlaceWaitLimit->stop();
    fPlaceLookup->release();
    btnCancelUpdate->setToolTip(fCancelUpdateTip);
    TUpdateRequest request = wait->request;
    request.lookingUpPlace = false;
    request.placeForPosition = false;
    // The answer names the place of the very position the click writes: the
    // panel's position changes only with a new turn, and this lookup is the
    // click's turn's. The fields the user typed in keep their text.
    if (result && result->status == geo::ReverseStatus::Found) {
        if (!request.placeEdited) request.place = QString::fromStdString(result->info.place);
        if (!request.addressEdited) request.address = QString::fromStdString(result->info.address);
        if (!request.countryEdited) request.country = QString::fromStdString(result->info.country);
        request.placeForPosition = true;
    }
    startUpdateRun(request);
}

void TForm1::startUpdateRun(const TUpdateRequest& request) {
    fRun = std::make_unique<UpdateRun>();
    UpdateRun* run = fRun.get();
    run->request = request;
    run->editsAtClick = fEdits;
    run->updater.apppath = apppath;
    run->toolPresent = run->updater.ToolPresent();
    // Told from the run's thread, with the moment the photo was taken in hand;
    // shown by the window's, which may be busy a moment: the newest word wins.
    run->updater.onProgress = [this](int index, int count, const QString& photo) {
        const qint64 started = UpdateRun::Now();
        QMetaObject::invokeMethod(
            this, [this, index, count, photo, started] { updateRunProgress(index, count, photo, started); },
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
    fRunClock->start();
}

void TForm1::updateRunProgress(int index, int count, const QString& photo, qint64 startedMs) {
    if (!fRun) return; // a word that came after the run's end
    progressbar1->setRange(0, std::max(count, 1));
    progressbar1->setValue(std::clamp(index, 0, count));
    fRun->inHand = QStringLiteral("Updating photo %1 of %2: %3").arg(index + 1).arg(count).arg(ShownName(photo));
    fRun->inHandSince = startedMs;
    if (fRun->cancel) return; // the status bar says the run is stopping
    bstatus->setText(fRun->inHand);
}

void TForm1::updateRunWaiting() {
    if (!fRun || fRun->cancel || fRun->inHand.isEmpty()) return;
    // A photo takes a fraction of a second; one that takes long is said to,
    // so that a tool that hangs does not look like a window that does.
    const qint64 waited = (UpdateRun::Now() - fRun->inHandSince) / 1000;
    if (waited <= UpdateRun::kLongWaitSeconds) return;
    const QString who = fRun->toolPresent ? QStringLiteral("exiftool has been working on it")
                                          : QStringLiteral("it has been in hand");
    bstatus->setText(QStringLiteral("%1 \u2014 %2 for %3 s").arg(fRun->inHand, who).arg(waited));
}

void TForm1::btnCancelUpdateClick() {
    // A click waiting for the place: it waits no longer.
    if (fPlaceWait) {
        placeWaitEnded(nullptr);
        return;
    }
    if (!fRun) return;
    fRun->cancel = true;
    btnCancelUpdate->setEnabled(false);
    bstatus->setText(QStringLiteral("Stopping after the photo in hand"));
}

void TForm1::updateRunEnded() {
    if (!fRun || !fRun->thread->isFinished()) return;
    const std::unique_ptr<UpdateRun> run = std::move(fRun);
    run->thread->wait();
    fRunClock->stop();

    runEndedInWindow();

    // The run's own writes are no other program's changes. When it replaced the
    // very file the panel read, the panel stands for the file that took its
    // place. What the photo shown holds now as asked, written or held already,
    // is no edit any more, unless the user edited it again after the click.
    bool written = false;
    for (const TPhotoOutcome& p : run->report.photos) {
        if (shownPhoto.isEmpty() || p.path != shownPhoto || !(shownIdentity == p.before)) continue;
        if (p.Written()) {
            shownIdentity = p.after;
            written = true;
        }
        if (p.kind == TPhotoOutcome::Kind::Refused || p.kind == TPhotoOutcome::Kind::NotAttempted ||
            p.kind == TPhotoOutcome::Kind::NothingToDo)
            continue;
        const TUpdateRequest& asked = run->request;
        const auto done = [&](PanelField field, bool wasAsked, const QString& name) {
            if (wasAsked && !p.notWritten.contains(name) && editedAt(field) <= run->editsAtClick)
                editedAt(field) = 0;
        };
        using Place = TUpdateRequest::PlaceField;
        done(PanelField::Gps, asked.WritesGps(), QStringLiteral("position"));
        done(PanelField::Notes, asked.WritesNotes(), QStringLiteral("notes"));
        done(PanelField::Place, asked.Typed(Place::Place), QStringLiteral("place"));
        done(PanelField::Address, asked.Typed(Place::Address), QStringLiteral("address"));
        done(PanelField::Country, asked.Typed(Place::Country), QStringLiteral("country"));
        recountEdits();
    }
    // The photo shown has changed, by the run or from outside: its unedited
    // fields show what it holds now; what the user edited keeps its text and
    // its mark, and counts as an edit while it differs from the photo.
    if (written || (!shownPhoto.isEmpty() && run->request.photos.contains(shownPhoto) &&
                    !(platform::IdentifyFile(std::filesystem::path(shownPhoto.toStdU16String())) == shownIdentity)))
        rereadShownPhoto();

    const QString text = run->report.Text();
    if (run->report.Failed())
        appdialogs::ShowError(this, text);
    else
        appdialogs::ShowMessage(this, text);

    if (fCloseAfterRun) close();
}
