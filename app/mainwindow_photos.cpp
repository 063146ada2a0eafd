// The photo list: loading files, folders and drops, the count and the gauge,
// selection, sorting, and showing one photo in the preview.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/photodecode.h"
#include "app/photolistview.h"
#include "app/previewview.h"
#include "metadata/imageio.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

namespace {
const QStringList kJpegMasks = {QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.jfif"),
                                QStringLiteral("*.jpe")};

QString UpdateCaption(int selected) {
    return selected == 1 ? QStringLiteral("Update Photo") : QStringLiteral("Update %1 Photos").arg(selected);
}
} // namespace

void TForm1::btnLoadFilesClick() {
    const QStringList chosen =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Select JPEG Photos to Add to List"), QString(),
                                      QStringLiteral("JPEG Photos (*.jfif *.jpe *.jpeg *.jpg)"));
    loadfiles(chosen);
}

void TForm1::loadfiles(const QStringList& chosen) {
    thelist.clear();
    if (!chosen.isEmpty()) {
        bstatus->setText(QStringLiteral("Adding Files ... "));
        bartimer->start();
        thelist = chosen;
    }
    if (!thelist.isEmpty())
        addfiles();
    else
        bstatus->clear();
    bartimer->stop();
    if (!updating()) progressbar1->setValue(0);
}

void TForm1::btnLoadFoldersClick() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select Folder to Add Photos From ..."));
    loadfolder(folder);
}

void TForm1::loadfolder(const QString& folder) {
    thelist.clear();
    if (!folder.isEmpty()) {
        bartimer->start();
        bstatus->setText(QStringLiteral("Adding Files ... "));
        // The chosen folder only, not its sub-folders.
        QDirIterator it(folder, kJpegMasks, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QStringList found;
        while (it.hasNext())
            found << it.next();
        found.sort();
        for (const QString& name : found)
            searchfilesFindFile(name);
    }
    if (!thelist.isEmpty())
        addfiles();
    else
        bstatus->clear();
    bartimer->stop();
    if (!updating()) progressbar1->setValue(0);
}

void TForm1::searchfilesFindFile(const QString& AName) {
    thelist << AName;
}

void TForm1::dragdropDrop(const QStringList& Value) {
    thelist.clear();
    for (const QString& name : Value) {
        const QString file = QFileInfo(name).fileName();
        const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
        const QString ext = dot < 0 ? QString() : file.mid(dot).toLower();
        const bool jpegName = ext == QLatin1String(".jpg") || ext == QLatin1String(".jpeg") ||
                              ext == QLatin1String(".jfif") || ext == QLatin1String(".jpe");
        // A folder, named pipe or device with a photo's name is no photo.
        if (jpegName && QFileInfo(name).isFile()) thelist << name;
    }
    if (!thelist.isEmpty()) addfiles();
}

void TForm1::addfiles() {
    // The batch is a copy: an action started while this loop lets the window
    // handle events cannot shorten it. The photos' headers are read on worker
    // threads; they enter the list in this order, a run per display frame, and
    // one that cannot be read is left out. Meanwhile the window stays live: the
    // gauge moves, the count follows the list, clicks are handled.
    const QStringList batch = thelist;
    const quint64 ticket = filelistingModel->appendFiles(batch);
    docount();
    while (!filelistingModel->settled(ticket)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        docount();
    }
    bstatus->clear();
    if (filelistingModel->rowCount() > 0) {
        fSelecting = true;
        filelisting->selectionModel()->setCurrentIndex(filelistingModel->index(0),
                                                       QItemSelectionModel::ClearAndSelect);
        fSelecting = false;
        showphoto(0);
    }
    docount();
    filelisting->viewport()->update();
}

void TForm1::bartimerTimer() {
    // While photos are updated the gauge shows how far the run has come.
    if (updating()) return;
    if (progressbar1->value() >= 90) progressbar1->setValue(0);
    progressbar1->setValue(progressbar1->value() + 10);
}

void TForm1::docount() {
    numphotos->setText(QStringLiteral("Number of Photos : %1").arg(filelistingModel->rowCount()));
}

void TForm1::selectionChanged() {
    // Into how many photos a click would write.
    showEdits();
    if (fSelecting) return;
    const QModelIndexList rows = filelisting->selectionModel()->selectedRows();
    if (rows.size() == 1)
        filelistingImageSelect(rows.first().row());
    else
        filelistingImageSelect(filelisting->currentIndex().row());
}

void TForm1::filelistingImageSelect(int idx) {
    const int selected = static_cast<int>(filelisting->selectionModel()->selectedRows().size());
    btnUpdatePhoto->setText(UpdateCaption(selected));
    if (selected == 1) showphoto(idx);
}

namespace {
// Reads a photo into the preview and its record; the identity its file had
// just before. False, after saying why, when it cannot be read.
bool ReadIntoPreview(TForm1& w, const QString& path, platform::FileIdentity& identity) {
    TIOParams& params = w.imagepreviewIO->Params();
    params.setWidth(2 * w.imagepreview->width());
    params.setHeight(2 * w.imagepreview->height());
    params.setJPEG_Scale(ioJPEG_AUTOCALC);
    if (path.isEmpty() || !QFileInfo::exists(path)) return false;

    // What the file is before it is read: an update refuses to write the panel's
    // values over a photo that another program has changed since.
    identity = platform::IdentifyFile(std::filesystem::path(path.toStdU16String()));
    try {
        w.imagepreviewIO->LoadFromFileJpeg(path.toStdU16String());
    } catch (const std::exception& e) {
        // Gone or unreadable since the check: say so and leave the panel as it is.
        appdialogs::ShowError(&w, QString::fromStdString(e.what()));
        return false;
    }
    QImage image = photodecode::ToQImage(w.imagepreviewIO->Bitmap());
    // Only the quarter turns are applied to the preview.
    const int orientation = params.EXIF_Orientation();
    if (orientation == 6 || orientation == 8) image = photodecode::Oriented(image, orientation);
    w.imagepreview->setImage(image);
    return true;
}
} // namespace

void TForm1::showphoto(int index) {
    const QString path = filelistingModel->fileName(index);
    // The photo the panel shows already: what the user typed stays, and only
    // a file changed since is read again.
    if (!path.isEmpty() && path == shownPhoto) {
        if (!(platform::IdentifyFile(std::filesystem::path(path.toStdU16String())) == shownIdentity))
            rereadShownPhoto();
        return;
    }
    platform::FileIdentity identity;
    if (!ReadIntoPreview(*this, path, identity)) return;
    filename = path;
    shownPhoto = path;
    shownIdentity = identity;
    curfilename->setText(QFileInfo(path).fileName());
    updateinfo();
}

bool TForm1::rereadShownPhoto() {
    platform::FileIdentity identity;
    if (shownPhoto.isEmpty() || !ReadIntoPreview(*this, shownPhoto, identity)) return false;
    shownIdentity = identity;
    loadPanel(true);
    return true;
}

void TForm1::SelectAll1Click() {
    // Only the selection grows: the panel keeps the photo it shows and what the
    // user typed or searched, which "Update Photo" is about to write.
    fSelecting = true;
    filelisting->selectAll();
    fSelecting = false;
    btnUpdatePhoto->setText(
        UpdateCaption(static_cast<int>(filelisting->selectionModel()->selectedRows().size())));
}

void TForm1::DeSelectAll1Click() {
    fSelecting = true;
    filelisting->clearSelection();
    fSelecting = false;
    btnUpdatePhoto->setText(QStringLiteral("Update Photo"));
    blankPanelFields();
    nogeo();
}

void TForm1::SortAscending1Click() {
    filelistingModel->sortByPath(Qt::AscendingOrder);
}

void TForm1::SortDescending1Click() {
    filelistingModel->sortByPath(Qt::DescendingOrder);
}

void TForm1::btnClearListClick() {
    clearinfo();
    filelistingModel->clear();
    docount();
}

void TForm1::photolistdockResize() {
    filelisting->setThumbWidth(filelisting->width() - 20);
}
