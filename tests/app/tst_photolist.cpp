// The photo list: loading files, folders and drops, unreadable files, the count,
// selection and its caption rule, sorting, clearing, and the preview's turns.
#include "../lib/pipewatch.h"
#include "apptest.h"

#include "app/photodecode.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/previewview.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

const char* const kGood[] = {"apple_iphone4_gps_MM.jpg", "canon_eos20d.jpg", "fujifilm_finepix40i_MM.jpg",
                             "google_pixel_gps.jpg", "olympus_pen_e-p3.jpg"};

QString Copy(const QTemporaryDir& dir, const char* corpusName, const QString& as) {
    const QString target = dir.filePath(as);
    QDir().mkpath(QFileInfo(target).path());
    QFile::copy(apptest::CorpusFile(corpusName), target);
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return target;
}

QString WriteText(const QTemporaryDir& dir, const QString& as, const QByteArray& bytes) {
    const QString target = dir.filePath(as);
    QFile f(target);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return target;
}

void RunExiftool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("exiftool"), args + QStringList{"-common_args", "-q", "-overwrite_original"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
}

QStringList Listed(const TForm1& f) {
    return f.filelistingModel->fileNames();
}

void WaitForThumbnails(const TForm1& f) {
    QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
}

} // namespace

class TestPhotoList : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void loadFilesAppendsShowsFirstAndDropsUnreadable() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString a = apptest::CorpusFile(kGood[0]), b = apptest::CorpusFile(kGood[1]);
        const QString fake = WriteText(dir, QStringLiteral("notaphoto.jpg"), "this is not a JPEG");
        const QString truncated =
            WriteText(dir, QStringLiteral("cut.jpg"), QByteArray("\xFF\xD8\xFF\xE0", 4));

        // The window keeps handling events while the photos are added.
        int countSeenMeanwhile = -1;
        QTimer::singleShot(0, &f, [&] { countSeenMeanwhile = f.filelistingModel->rowCount(); });
        f.loadfiles({a, fake, b, truncated});
        QVERIFY(countSeenMeanwhile >= 0);
        // Every photo is checked before loadfiles returns: the unreadable ones never enter.
        QCOMPARE(Listed(f), (QStringList{a, b}));
        QCOMPARE(f.numphotos->text(), QStringLiteral("Number of Photos : 2"));
        QCOMPARE(f.filename, a);
        QCOMPARE(f.curfilename->text(), QFileInfo(a).fileName());
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().first().row(), 0);
        QVERIFY(f.bstatus->text().isEmpty());
        QVERIFY(!f.bartimer->isActive());
        QCOMPARE(f.progressbar1->value(), 0);
        QVERIFY(!f.imagepreview->image().isNull());

        WaitForThumbnails(f);
        QCOMPARE(Listed(f), (QStringList{a, b}));
        for (int row = 0; row < 2; ++row) {
            const QPixmap thumb = f.filelistingModel->index(row).data(Qt::DecorationRole).value<QPixmap>();
            QVERIFY(!thumb.isNull());
            QVERIFY(thumb.height() <= 165 && thumb.width() <= f.filelisting->thumbWidth());
            // Made at the size it is drawn: it fills the box in one direction.
            QVERIFY(thumb.height() == 165 || thumb.width() == f.filelisting->thumbWidth());
        }
        QCOMPARE(f.filelistingModel->index(1).data(Qt::DisplayRole).toString(), QFileInfo(b).fileName());

        // A second batch is appended; the first photo of the whole list is shown.
        const QString c = apptest::CorpusFile(kGood[2]);
        f.loadfiles({c, a});
        QCOMPARE(Listed(f), (QStringList{a, b, c, a}));
        QCOMPARE(f.filename, a);
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().first().row(), 0);

        // A cancelled dialog adds nothing and empties the status text.
        f.bstatus->setText(QStringLiteral("Waiting"));
        f.loadfiles({});
        QCOMPARE(Listed(f).size(), 4);
        QVERIFY(f.bstatus->text().isEmpty());
        QVERIFY(answers.asked.isEmpty());
    }

    void aLongBatchKeepsItsOrderAndLeavesOutTheUnreadable() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString fake = WriteText(dir, QStringLiteral("fake.jpg"), "not a JPEG");
        const QString gone = dir.filePath(QStringLiteral("gone.jpg"));
        const QString folder = dir.filePath(QStringLiteral("folder.jpg"));
        QDir().mkpath(folder);
        // Checked on several threads in runs: the list must still take the
        // photos in the order given, whichever run finishes first.
        QStringList batch, expected;
        for (int i = 0; i < 400; ++i) {
            const QString good = apptest::CorpusFile(kGood[i % 5]);
            batch << good;
            expected << good;
            if (i % 7 == 3) batch << fake;
            if (i % 11 == 5) batch << gone << folder;
        }
        // A second batch dropped while the first is being added comes after it.
        const QStringList second{apptest::CorpusFile(kGood[4]), fake, apptest::CorpusFile(kGood[0])};
        QTimer::singleShot(0, &f, [&] { f.dragdropDrop(second); });
        f.loadfiles(batch);
        const QStringList both = expected + QStringList{second[0], second[2]};
        QCOMPARE(Listed(f), both);
        QCOMPARE(f.numphotos->text(), QStringLiteral("Number of Photos : %1").arg(expected.size() + 2));
        QCOMPARE(f.filename, expected.first());
        WaitForThumbnails(f);
        QCOMPARE(Listed(f).size(), expected.size() + 2);
    }

    void thumbnailsAreKeptForTheRowsInViewOnly() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        PhotoListModel& model = *f.filelistingModel;
        const int rows = 80;
        QStringList files;
        for (int i = 0; i < rows; ++i)
            files << apptest::CorpusFile(kGood[i % 5]);
        // A photo far down the list that is replaced by something unreadable
        // after it was checked, before its row is ever shown.
        const QString changing = Copy(dir, kGood[1], QStringLiteral("changing.jpg"));
        files[rows - 2] = changing;
        f.loadfiles(files);
        WaitForThumbnails(f);

        // The rows the view reports are those it shows.
        const auto [first, last] = f.filelisting->visibleRows();
        QCOMPARE(first, 0);
        QVERIFY(last >= 1 && last < rows / 4);
        const QRect viewport = f.filelisting->viewport()->rect();
        QVERIFY(viewport.intersects(f.filelisting->visualRect(model.index(last))));
        QVERIFY(!viewport.intersects(f.filelisting->visualRect(model.index(last + 1))));

        // Those on screen have their thumbnails; those far away were never made.
        for (int row = first; row <= last; ++row)
            QVERIFY(model.hasThumbnail(row));
        for (int row = rows / 2; row < rows; ++row)
            QVERIFY(!model.index(row).data(Qt::DecorationRole).isValid());

        // Room for a few screens of thumbnails: the far ones go when others come.
        const QPixmap one = model.index(0).data(Qt::DecorationRole).value<QPixmap>();
        const qint64 perThumbnail = qint64(f.filelisting->thumbWidth()) * 165 * 4;
        const qint64 budget = perThumbnail * (last - first + 1) * 2;
        model.setThumbnailBudget(budget);
        QVERIFY(!one.isNull());
        QVERIFY(QFile::remove(changing));
        WriteText(dir, QStringLiteral("changing.jpg"), "no longer a photo");

        f.filelisting->scrollToBottom();
        WaitForThumbnails(f);
        // The unreadable photo has left the list as its row came into view.
        QCOMPARE(Listed(f).size(), rows - 1);
        QVERIFY(!Listed(f).contains(changing));
        QCOMPARE(f.numphotos->text(), QStringLiteral("Number of Photos : %1").arg(rows - 1));
        const auto [endFirst, endLast] = f.filelisting->visibleRows();
        QCOMPARE(endLast, rows - 2);
        for (int row = endFirst; row <= endLast; ++row)
            QVERIFY(model.hasThumbnail(row));
        QVERIFY(!model.hasThumbnail(0));
        QVERIFY(model.thumbnailBytes() <= budget);

        // Scrolled back: made again.
        f.filelisting->scrollToTop();
        WaitForThumbnails(f);
        for (int row = first; row <= last; ++row)
            QVERIFY(model.hasThumbnail(row));
        QVERIFY(!model.hasThumbnail(endLast));
        QVERIFY(model.thumbnailBytes() <= budget);

        // Followed by the view again, the budget is a number of screens: where
        // the list stands does not change it.
        model.setThumbnailBudget(0);
        const qint64 followed = model.thumbnailBudget();
        QVERIFY(followed >= PhotoListModel::kMinThumbnailBudget);
        QScrollBar* bar = f.filelisting->verticalScrollBar();
        for (int value : {bar->maximum() / 2, bar->maximum() / 2 + 37, bar->maximum(), 0}) {
            bar->setValue(value);
            QCOMPARE(model.thumbnailBudget(), followed);
        }
        WaitForThumbnails(f);

        // A narrower list: the rows on screen get thumbnails of the new width.
        f.filelisting->setThumbWidth(60);
        WaitForThumbnails(f);
        for (int row = first; row <= last; ++row) {
            QVERIFY(model.hasThumbnail(row));
            QVERIFY(model.index(row).data(Qt::DecorationRole).value<QPixmap>().width() <= 60);
        }
    }

    void everyCorpusPhotoIsListedWithItsThumbnail() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        PhotoListModel& model = *f.filelistingModel;
        // Damaged metadata does not make a photo unreadable; a file that ends
        // inside its EXIF block, 32 bytes in, holds no picture.
        f.loadfolder(apptest::CorpusDir());
        QStringList expected;
        for (const QString& name : apptest::CorpusNames())
            if (name != QLatin1String("broken_truncated_in_exif_32b.jpg"))
                expected << apptest::CorpusDir() + QLatin1Char('/') + name;
        QVERIFY(!expected.isEmpty());
        QCOMPARE(Listed(f), expected);
        for (int row = 0; row < model.rowCount(); ++row) {
            f.filelisting->scrollTo(model.index(row));
            WaitForThumbnails(f);
            QVERIFY2(model.hasThumbnail(row), qPrintable(Listed(f)[row]));
        }
        QCOMPARE(Listed(f), expected);
    }

    void aListDestroyedWhileLoadingLeavesNoWorkBehind() {
        QStringList many;
        for (int i = 0; i < 3000; ++i)
            many << apptest::CorpusFile(kGood[i % 5]);
        auto model = std::make_unique<PhotoListModel>();
        model->appendFiles(many);
        QTRY_VERIFY(model->rowCount() > 0);
        model->setViewRows(0, 5, 6);
        model.reset(); // with checks and thumbnails still under way
        // Wake-up calls the workers posted meanwhile go nowhere.
        QTest::qWait(50);
    }

    void loadFolderTakesItsOwnJpegFilesOnly() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString one = Copy(dir, kGood[0], QStringLiteral("one.jpg"));
        const QString two = Copy(dir, kGood[1], QStringLiteral("two.JPEG"));
        const QString three = Copy(dir, kGood[2], QStringLiteral("three.jpe"));
        Copy(dir, kGood[3], QStringLiteral("sub/four.jpg"));
        Copy(dir, kGood[4], QStringLiteral("five.png"));
#ifndef Q_OS_WIN
        // A named pipe under a photo's name: nothing writes to it, and the load
        // must neither wait for it nor list it.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe.jpg"))).constData(), 0600) == 0);
#endif

        f.loadfolder(dir.path());
        QStringList listed = Listed(f);
        listed.sort();
        QStringList expected{one, two, three};
        expected.sort();
        QCOMPARE(listed, expected);

        // A folder whose photos all sit in sub-folders adds nothing.
        QTemporaryDir nested;
        Copy(nested, kGood[0], QStringLiteral("deeper/one.jpg"));
        f.loadfolder(nested.path());
        QCOMPARE(Listed(f).size(), 3);
        QVERIFY(f.bstatus->text().isEmpty());
        QCOMPARE(f.progressbar1->value(), 0);
    }

    void dropAddsJpegNamesOnly() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString upper = Copy(dir, kGood[0], QStringLiteral("a.JPG"));
        const QString jpe = Copy(dir, kGood[1], QStringLiteral("b.jpe"));
        const QString png = Copy(dir, kGood[2], QStringLiteral("c.png"));
        QDir(dir.path()).mkdir(QStringLiteral("folder.jpg.d"));

        f.bstatus->setText(QStringLiteral("Waiting"));
        f.dragdropDrop({png, dir.filePath(QStringLiteral("folder.jpg.d"))});
        QVERIFY(Listed(f).isEmpty());
        QCOMPARE(f.bstatus->text(), QStringLiteral("Waiting"));

        f.dragdropDrop({dir.filePath(QStringLiteral("folder.jpg.d")), upper, jpe, png});
        QCOMPARE(Listed(f), (QStringList{upper, jpe}));

        // A folder or a named pipe with a photo's name is no photo; the pipe is never opened.
        QDir(dir.path()).mkdir(QStringLiteral("folder.jpg"));
        testutil::PipeWatch pipe(dir.filePath(QStringLiteral("pipe.jpg")).toStdString());
        QVERIFY(pipe.Made());
        f.dragdropDrop({dir.filePath(QStringLiteral("folder.jpg")), dir.filePath(QStringLiteral("pipe.jpg"))});
        QCOMPARE(Listed(f), (QStringList{upper, jpe}));
        QVERIFY(photodecode::MakeThumbnail(dir.filePath(QStringLiteral("pipe.jpg")), QSize(64, 64)).isNull());
        QVERIFY(!pipe.Opened());
    }

    void selectionSetsTheUpdateCaption() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QStringList files;
        for (const char* name : kGood)
            files << apptest::CorpusFile(name);
        f.loadfiles(files);
        WaitForThumbnails(f);
        QCOMPARE(Listed(f).size(), 5);
        QItemSelectionModel* sel = f.filelisting->selectionModel();

        // The user clicks the third photo, then ctrl-clicks the fourth.
        const QRect third = f.filelisting->visualRect(f.filelistingModel->index(2));
        f.filelisting->scrollTo(f.filelistingModel->index(2));
        QTest::mouseClick(f.filelisting->viewport(), Qt::LeftButton, {},
                          f.filelisting->visualRect(f.filelistingModel->index(2)).center());
        Q_UNUSED(third);
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update Photo"));
        QCOMPARE(f.filename, files[2]);
        f.filelisting->scrollTo(f.filelistingModel->index(3));
        QTest::mouseClick(f.filelisting->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          f.filelisting->visualRect(f.filelistingModel->index(3)).center());
        QCOMPARE(sel->selectedRows().size(), 2);
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update 2 Photos"));
        QCOMPARE(f.filename, files[2]);

        // What the user typed into the panel stays through the list's right
        // button and its menu: the clicked row is not selected, the panel is not
        // loaded again, and Select All only grows the selection.
        f.pnote->setPlainText(QStringLiteral("typed notes"));
        apptest::Type(f.plat, QStringLiteral("12.5"));
        f.filelisting->scrollTo(f.filelistingModel->index(0));
        const QPoint first = f.filelisting->visualRect(f.filelistingModel->index(0)).center();
        QVERIFY(f.filelisting->viewport()->rect().contains(first));
        QTest::mousePress(f.filelisting->viewport(), Qt::RightButton, {}, first);
        QTest::mouseRelease(f.filelisting->viewport(), Qt::RightButton, {}, first);
        QCOMPARE(sel->selectedRows().size(), 2);
        QVERIFY(!sel->isRowSelected(0));
        QContextMenuEvent menuAsked(QContextMenuEvent::Mouse, first, f.filelisting->viewport()->mapToGlobal(first));
        QApplication::sendEvent(f.filelisting->viewport(), &menuAsked);
        QTRY_VERIFY(f.photolistmenu->isVisible());
        f.photolistmenu->actions().first()->trigger(); // "Select All"
        f.photolistmenu->close();
        QCOMPARE(f.photolistmenu->actions().first()->text(), QStringLiteral("Select All"));
        QCOMPARE(sel->selectedRows().size(), 5);
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update 5 Photos"));
        QCOMPARE(f.filename, files[2]);
        QCOMPARE(f.shownPhoto, files[2]);
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("typed notes"));
        QCOMPARE(f.plat->text(), QStringLiteral("12.5"));
        QVERIFY(f.notesEdited && f.gpsEdited);
        f.SelectAll1Click();
        QCOMPARE(f.filename, files[2]);
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("typed notes"));

        // DeSelect All blanks the panel but keeps keywords, preview and file.
        f.pkeywords->setPlainText(QStringLiteral("kept"));
        f.plat->setText(QStringLiteral("1"));
        f.pnote->setPlainText(QStringLiteral("note"));
        f.DeSelectAll1Click();
        QCOMPARE(sel->selectedRows().size(), 0);
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update Photo"));
        QVERIFY(f.plat->text().isEmpty() && f.pnote->toPlainText().isEmpty() && f.pdate->text().isEmpty() &&
                f.curfilename->text().isEmpty());
        QCOMPARE(f.pkeywords->toPlainText(), QStringLiteral("kept"));
        QVERIFY(!f.imagepreview->image().isNull());
        QCOMPARE(f.filename, files[2]);
        QVERIFY(f.shownPhoto.isEmpty());
        QVERIFY(!f.notesEdited && !f.gpsEdited);

        // Clear List: count 0, panel blank but for the keywords, preview empty.
        f.btnClearList->click();
        QCOMPARE(f.numphotos->text(), QStringLiteral("Number of Photos : 0"));
        QVERIFY(f.imagepreview->image().isNull());
        QCOMPARE(f.pkeywords->toPlainText(), QStringLiteral("kept"));

        // Select All on an empty list: "Update 0 Photos", nothing shown.
        f.SelectAll1Click();
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update 0 Photos"));
        QVERIFY(f.imagepreview->image().isNull());

        // On a list of one: "Update Photo".
        f.loadfiles({files[1]});
        f.SelectAll1Click();
        QCOMPARE(f.btnUpdatePhoto->text(), QStringLiteral("Update Photo"));
    }

    void sortsByFullPathCaseSensitive() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString b = Copy(dir, kGood[0], QStringLiteral("b/x.jpg"));
        const QString upperA = Copy(dir, kGood[1], QStringLiteral("A/z.jpg"));
        const QString a = Copy(dir, kGood[2], QStringLiteral("a/y.jpg"));
        f.loadfiles({b, a, upperA});
        // Keep the last photo selected: the selection follows it.
        f.filelisting->selectionModel()->select(f.filelistingModel->index(2),
                                                QItemSelectionModel::ClearAndSelect);

        f.SortAscending1Click();
        QCOMPARE(Listed(f), (QStringList{upperA, a, b}));
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().first().row(), 0);
        f.SortDescending1Click();
        QCOMPARE(Listed(f), (QStringList{b, a, upperA}));
        QCOMPARE(f.filelisting->selectionModel()->selectedRows().first().row(), 2);
        WaitForThumbnails(f);
        QCOMPARE(Listed(f).size(), 3);
    }

    void previewTurnsQuarterTurnsOnly() {
        QTemporaryDir dir;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        QStringList files;
        QStringList edits; // one exiftool run for every copy
        for (int o : {1, 3, 6, 8}) {
            const QString copy = Copy(dir, kGood[0], QStringLiteral("o%1.jpg").arg(o));
            edits << QStringLiteral("-Orientation#=%1").arg(o) << copy << QStringLiteral("-execute");
            files << copy;
        }
        const QString withThumb = Copy(dir, "apple_iphone_hdr_gps_west_MM.jpg", QStringLiteral("t6.jpg"));
        edits << QStringLiteral("-Orientation#=6") << withThumb;
        RunExiftool(edits);
        f.loadfiles(files);
        auto preview = [&](int row) {
            f.showphoto(row);
            return f.imagepreview->image();
        };
        const QImage upright = preview(0);
        QVERIFY(upright.width() > upright.height());
        QCOMPARE(preview(1), upright); // 3 is shown as stored
        QCOMPARE(preview(2), upright.transformed(QTransform().rotate(90)));
        QCOMPARE(preview(3), upright.transformed(QTransform().rotate(-90)));

        // Thumbnails follow every orientation.
        WaitForThumbnails(f);
        auto thumb = [&](int row) {
            return f.filelistingModel->index(row).data(Qt::DecorationRole).value<QPixmap>();
        };
        QVERIFY(thumb(0).width() > thumb(0).height());
        QVERIFY(thumb(2).width() < thumb(2).height());
        QVERIFY(thumb(3).width() < thumb(3).height());

        // A photo with an EXIF thumbnail: the thumbnail stands for it, turned the same way.
        f.loadfiles({withThumb});
        f.filelisting->scrollToBottom();
        WaitForThumbnails(f);
        QCOMPARE(Listed(f).last(), withThumb);
        const QPixmap turned = thumb(static_cast<int>(Listed(f).size()) - 1);
        QVERIFY(turned.width() < turned.height());
    }

    void scaleDenominatorKeepsTheWantedSize_data() {
        QTest::addColumn<QSize>("full");
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<int>("denom");
        QTest::newRow("12 MP into a thumbnail") << QSize(4000, 3000) << QSize(220, 165) << 8;
        QTest::newRow("exactly half") << QSize(800, 600) << QSize(400, 300) << 2;
        QTest::newRow("just over a quarter") << QSize(1000, 1000) << QSize(251, 100) << 2;
        QTest::newRow("larger than the photo") << QSize(100, 100) << QSize(400, 400) << 1;
    }

    void scaleDenominatorKeepsTheWantedSize() {
        QFETCH(QSize, full);
        QFETCH(QSize, wanted);
        QFETCH(int, denom);
        QCOMPARE(photodecode::ScaleDenominatorFor(full, wanted), denom);
    }
};

VELLIMAP_APP_TEST_MAIN(TestPhotoList)
#include "tst_photolist.moc"
