// "Update Photo" in the real window with the real exiftool beside the program,
// over copies of corpus photos that each hold a position, notes, keywords and a
// place of their own: what the click asked is what is written, whatever the
// user does while the run works; only edited fields go into other photos; a
// photo changed from outside, a read-only photo, a missing tool, a cancel and a
// close mid-run each end as the report says.
#include "apptest.h"
#include "nominatimstandin.h"
#include "photofixture.h"
#include "platform/privatefolder.h"

#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoupdater.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <cmath>

namespace {

// Corpus photos that an update writes whole: every kind of maker, byte order,
// GPS, IPTC and XMP layout, none of the damaged ones. (exiftool cannot give the
// Samsung Note5's XMP a place of its own, so that one is not among them.)
const QStringList& WritablePhotos() {
    static const QStringList names = {
        "apple_iphone4_gps_MM.jpg",
        "canon_eos600d_gps_west_iptc_xmp_MM.jpg",
        "nikon_d800_gps_MM.jpg",
        "olympus_fe230_gps_west_iptc_xmp.jpg",
        "kodak_cx7530_gps_south.jpg",
        "nokia_lumia800_gps_west_iptc_xmp.jpg",
        "canon_eos20d.jpg",
        "google_pixel_gps.jpg",
        "htc_desire_gps_MM.jpg",
        "odd_ff00_null_segment_MM.jpg",
        "nikon_d5300_iptc_xmp.jpg",
        "olympus_pen_e-p3.jpg",
        "fujifilm_finepix40i_MM.jpg",
        "gps_west_multiline_usercomment_MM.jpg",
        "nikon_d2h_gps_usercomment.jpg",
        "panasonic_dmc_lc40_MM.jpg",
        "pentax_ist_dl_xmp_MM.jpg",
        "ricoh_gps_west_usercomment_MM.jpg",
        "samsung_sm_g930f_gps_xmp_MM.jpg",
        "sony_dslr_a200_iptc_xmp.jpg",
        "canon_sx60hs_iptc_xmp.jpg",
        "hasselblad_l1d20c_gps_xmp.jpg",
        "iptc_only_no_exif.jpg",
        "xmp_extended.jpg",
        "apple_iphone_hdr_gps_west_MM.jpg",
        "google_pixel6_ultrahdr_gps.jpg",
        "sony_xperia_e5823_unicode_usercomment.jpg",
        "iptc_two_app13_MM.jpg",
        "broken_two_exif_app1_MM.jpg",
    };
    return names;
}

// The values a prepared copy holds of its own.
struct Own {
    double lat, lon;
    QString notes;
    QStringList keywords;
    QString place, address, country;
};

Own OwnValues(int i) {
    return {-60 + i * 0.75,
            -170 + i * 1.5,
            QStringLiteral("Own notes of photo %1").arg(i),
            {QStringLiteral("own-%1").arg(i), QStringLiteral("kw %1").arg(i)},
            QStringLiteral("Own place %1").arg(i),
            QStringLiteral("Own address %1").arg(i),
            QStringLiteral("Own country %1").arg(i)};
}

// One exiftool run over many files: each command's arguments, "-execute" between them.
void RunExiftoolCommands(const photofixture::Workspace& ws, const QList<QStringList>& commands) {
    QFile args(ws.path(QStringLiteral("prepare.args")));
    QVERIFY(args.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QStringList& command : commands) {
        for (const QString& arg : command)
            args.write(arg.toUtf8() + '\n');
        args.write("-execute\n");
    }
    args.close();
    photofixture::RunExiftool({QStringLiteral("-q"), QStringLiteral("-charset"),
                               QStringLiteral("filename=UTF8"), QStringLiteral("-@"), args.fileName()});
}

// count copies of the writable corpus photos, each holding OwnValues(i).
QStringList PreparePhotos(const photofixture::Workspace& ws, int count,
                          const QString& prefix = QStringLiteral("p")) {
    QStringList photos;
    QList<QStringList> commands;
    for (int i = 0; i < count; ++i) {
        const QString corpus = WritablePhotos()[i % WritablePhotos().size()];
        const QString photo = ws.copyPhoto(
            corpus, QStringLiteral("%1%2_%3").arg(prefix).arg(i, 3, 10, QLatin1Char('0')).arg(corpus));
        photos << photo;
        const Own own = OwnValues(i);
        QStringList c = {QStringLiteral("-overwrite_original"),
                         QStringLiteral("-GPSLatitude=%1").arg(std::abs(own.lat)),
                         QStringLiteral("-GPSLatitudeRef=%1").arg(own.lat < 0 ? "S" : "N"),
                         QStringLiteral("-GPSLongitude=%1").arg(std::abs(own.lon)),
                         QStringLiteral("-GPSLongitudeRef=%1").arg(own.lon < 0 ? "W" : "E"),
                         QStringLiteral("-EXIF:ImageDescription=") + own.notes,
                         QStringLiteral("-XMP-iptcCore:Location=") + own.place,
                         QStringLiteral("-XMP-iptcCore:CreatorAddress=") + own.address,
                         QStringLiteral("-XMP-iptcCore:CreatorCountry=") + own.country};
        for (const QString& k : own.keywords)
            c << QStringLiteral("-IPTC:Keywords=") + k;
        c << photo;
        commands << c;
    }
    RunExiftoolCommands(ws, commands);
    return photos;
}

// exiftool's reading of many photos at once (numbers unconverted), by path;
// extra selects the tags ("-IPTC:all", ...), all of them when empty.
QHash<QString, QJsonObject> ReadAll(const QStringList& photos, const QStringList& extra = {}) {
    const QByteArray json = photofixture::RunExiftool(
        QStringList{QStringLiteral("-j"), QStringLiteral("-n"), QStringLiteral("-G1"), QStringLiteral("-a")} +
        extra + photos);
    QHash<QString, QJsonObject> tags;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array())
        tags.insert(v.toObject().value("SourceFile").toString(), v.toObject());
    return tags;
}

QStringList Keywords(const QJsonObject& tags) {
    const QJsonValue v = tags.value("IPTC:Keywords");
    if (v.isUndefined()) return {};
    if (!v.isArray()) return {v.toVariant().toString()};
    QStringList items;
    for (const QJsonValue& item : v.toArray())
        items << item.toVariant().toString();
    return items;
}

bool Near(double a, double b) {
    return std::abs(a - b) < 1e-6;
}

QStringList Place(const QJsonObject& t) {
    return {photofixture::Text(t, "XMP-iptcCore:Location"),
            photofixture::Text(t, "XMP-iptcCore:CreatorAddress"),
            photofixture::Text(t, "XMP-iptcCore:CreatorCountry")};
}

QHash<QString, QByteArray> Bytes(const QStringList& photos) {
    QHash<QString, QByteArray> bytes;
    for (const QString& p : photos)
        bytes.insert(p, photofixture::FileBytes(p));
    return bytes;
}

// The program with exiftool beside it (or not).
struct Program {
    explicit Program(bool tool = true) {
        if (tool) QVERIFY(ws.linkExiftool());
        f.apppath = ws.appPath();
    }
    photofixture::Workspace ws;
    apptest::Answers answers;
    TAppWindows w = apptest::StartProgram();
    TForm1& f = *w.form1;

    void load(const QStringList& photos) {
        f.loadfiles(photos);
        QCOMPARE(f.filelistingModel->rowCount(), photos.size());
        QCOMPARE(f.shownPhoto, photos.first());
    }
    // Selects the rows first to last as a shift-click does: the panel stays.
    void selectRows(int first, int last) {
        f.filelisting->selectionModel()->select(
            QItemSelection(f.filelistingModel->index(first), f.filelistingModel->index(last)),
            QItemSelectionModel::ClearAndSelect);
    }
    // Clicks "Update Photo" and waits for the report; the report's text.
    QString update() {
        answers.asked.clear();
        f.btnUpdatePhoto->click();
        if (!f.updating()) return answers.asked.value(0);
        if (!apptest::WaitForUpdateRun(f)) return QStringLiteral("the run did not end");
        return answers.asked.value(0);
    }
};

} // namespace

class TestUpdateRun : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    // While 40 photos are written the user clicks other photos, types other
    // notes, keywords and positions, searches an address, empties the list and
    // loads other photos: every photo gets what the click asked, and the photos
    // left out of the selection stay as they were.
    void browsingDuringARunChangesNothingWritten() {
        NominatimStandIn nominatim;
        nominatim.setSearchReply(R"([{"lat":"10.5","lon":"20.5","display_name":"Elsewhere"}])");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 44);
        const QStringList asked = photos.first(40), left = photos.mid(40);
        const QHash<QString, QByteArray> leftBefore = Bytes(left);
        p.load(photos);
        apptest::Type(f.plat, "-33.25");
        apptest::Type(f.plong, "151.5");
        f.pnote->setPlainText("Written by the click");
        p.selectRows(0, 39);
        QCOMPARE(f.shownPhoto, photos.first());

        int ticks = 0, clicksDuringRun = 0;
        bool clearedDuringRun = false, loadedDuringRun = false, busy = false;
        int maximumAfterLoad = 0;
        QTimer meddling;
        meddling.setInterval(15);
        connect(&meddling, &QTimer::timeout, this, [&] {
            if (!f.updating() || busy) return; // one thing at a time, as a user does
            busy = true;
            ++ticks;
            const int rows = f.filelistingModel->rowCount();
            if (rows > 0) {
                const QModelIndex row = f.filelistingModel->index((ticks * 7) % rows);
                f.filelisting->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
                ++clicksDuringRun;
            }
            f.pnote->setPlainText(QStringLiteral("typed while running %1").arg(ticks));
            apptest::Type(f.plat, QString::number(ticks % 80));
            f.pkeywords->setPlainText(QStringLiteral("mid-run keyword"));
            if (ticks == 2) {
                f.searchaddress->setText("Elsewhere");
                f.btnSearch->click();
            }
            if (!clearedDuringRun && f.progressbar1->value() >= 20) {
                f.btnClearList->click();
                clearedDuringRun = f.updating();
            } else if (clearedDuringRun && !loadedDuringRun) {
                f.loadfiles(left);
                loadedDuringRun = f.updating();
                maximumAfterLoad = f.progressbar1->maximum(); // still the run's
            }
            busy = false;
        });
        meddling.start();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));
        meddling.stop();
        QVERIFY2(clicksDuringRun >= 3, qPrintable(QString::number(clicksDuringRun)));
        QVERIFY(clearedDuringRun && loadedDuringRun);
        QCOMPARE(maximumAfterLoad, 40);
        QVERIFY(!nominatim.requests().empty());

        const QHash<QString, QJsonObject> after = ReadAll(asked);
        for (int i = 0; i < asked.size(); ++i) {
            const QJsonObject& t = after[asked[i]];
            const Own own = OwnValues(i);
            QVERIFY2(Near(t.value("Composite:GPSLatitude").toDouble(), -33.25), qPrintable(asked[i]));
            QVERIFY2(Near(t.value("Composite:GPSLongitude").toDouble(), 151.5), qPrintable(asked[i]));
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), QStringLiteral("Written by the click"));
            // Keywords and place were not edited: each photo keeps its own.
            QCOMPARE(Keywords(t), own.keywords);
            QCOMPARE(Place(t), (QStringList{own.place, own.address, own.country}));
        }
        for (const QString& photo : left)
            QVERIFY2(photofixture::FileBytes(photo) == leftBefore[photo], qPrintable(photo));
    }

    // A new position, searched or typed, goes into 20 photos; their notes,
    // keywords and every other tag stay as each photo holds them.
    void positionOnlyKeepsEachPhotosOwnNotesAndKeywords_data() {
        QTest::addColumn<bool>("searched");
        QTest::addColumn<bool>("onlyGpsTicked");
        QTest::newRow("searched, every box ticked") << true << false;
        QTest::newRow("typed, only the position ticked") << false << true;
    }

    void positionOnlyKeepsEachPhotosOwnNotesAndKeywords() {
        QFETCH(bool, searched);
        QFETCH(bool, onlyGpsTicked);
        NominatimStandIn nominatim; // finds the address; has no place for a position
        nominatim.setSearchReply(R"([{"lat":"-41.2865","lon":"174.7762","display_name":"Wellington"}])");
        nominatim.setReverseStatus(500);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 20);
        const QStringList tags = {"-IPTC:all", "-XMP:all", "-EXIF:all"};
        const QHash<QString, QJsonObject> before = ReadAll(photos, tags);
        p.load(photos);
        if (searched) {
            f.searchaddress->setText("Wellington");
            f.btnSearch->click();
            QTRY_VERIFY(f.gpsEdited);
            QTRY_VERIFY(f.pplace->placeholderText().isEmpty()); // the lookup has failed
        } else {
            apptest::Type(f.plat, "-41.2865");
            apptest::Type(f.plong, "174.7762");
        }
        QVERIFY(!f.placeForPosition);
        if (onlyGpsTicked) {
            f.savenotes->setChecked(false);
            f.savekeywords->setChecked(false);
        }
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        const QHash<QString, QJsonObject> after = ReadAll(photos, tags);
        for (int i = 0; i < photos.size(); ++i) {
            QJsonObject was = before[photos[i]], now = after[photos[i]];
            QVERIFY(Near(now.value("GPS:GPSLatitude").toDouble(), 41.2865));
            QCOMPARE(now.value("GPS:GPSLatitudeRef").toString(), QStringLiteral("S"));
            QVERIFY(Near(now.value("GPS:GPSLongitude").toDouble(), 174.7762));
            // Where a block lies in the file (the thumbnail's offset) is no
            // value of the photo: the rewrite may move it.
            for (QJsonObject* t : {&was, &now})
                for (const QString& key : t->keys())
                    if (key.startsWith("GPS:") || key.endsWith("Offset") || key.endsWith("Offsets") ||
                        key.endsWith("Start"))
                        t->remove(key);
            // The photo shown gets its own notes and keywords back; exiftool's
            // rewrite may mark its IPTC as UTF-8 and its XMP with its name.
            if (i == 0 && !onlyGpsTicked) {
                QCOMPARE(photofixture::Text(now, "IFD0:ImageDescription"), OwnValues(0).notes);
                QCOMPARE(Keywords(now), OwnValues(0).keywords);
                continue;
            }
            QStringList keys = was.keys() + now.keys();
            keys.removeDuplicates();
            QStringList changed;
            for (const QString& key : keys)
                if (was.value(key) != now.value(key))
                    changed << key + ": " + photofixture::Text(was, key) + " -> " +
                                   photofixture::Text(now, key);
            QVERIFY2(changed.isEmpty(), qPrintable(photos[i] + ": " + changed.join("; ")));
        }
    }

    // Notes typed for five photos: each keeps its own place, address and
    // country, also when the photo shown has its place looked up.
    void notesOnlyKeepsThePlace() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Looked-up Road","country":"Looked-up Country"}})");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 5);
        // The photo shown has no address of its own: the panel looks its place up.
        photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-iptcCore:CreatorAddress=", photos[0]});
        const QHash<QString, QJsonObject> before = ReadAll(photos);
        p.load(photos);
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Looked-up Country"));
        QVERIFY(f.placeForPosition && !f.gpsEdited);
        f.pnote->setPlainText("Only the notes");
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (int i = 0; i < photos.size(); ++i) {
            const QJsonObject& t = after[photos[i]];
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), QStringLiteral("Only the notes"));
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(),
                         before[photos[i]].value("Composite:GPSLatitude").toDouble()));
            // The shown photo's own position was looked up: its place goes with it.
            const QStringList place =
                i == 0 ? QStringList{"Looked-up Road", "Looked-up Road", "Looked-up Country"}
                       : Place(before[photos[i]]);
            QCOMPARE(Place(t), place);
        }
    }

    // The place of a lookup goes only with the position it was looked up for:
    // a position typed after it is written without it, and "Update Map" looks
    // up the typed one's place.
    void aTypedPositionNeverGetsThePreviousLookupsPlace() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Road {lat}","country":"Country {lon}"}})");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 2);
        // Neither has an address of its own: the panel looks their place up.
        photofixture::RunExiftool({"-q", "-overwrite_original", "-XMP-iptcCore:all=", photos[0], photos[1]});
        p.load(photos);
        QTRY_VERIFY(f.pcountry->text().startsWith("Country"));
        const QString lookedUp = f.pplace->text();
        QVERIFY(f.placeForPosition);

        apptest::Type(f.plat, "12.5");
        apptest::Type(f.plong, "-7.25");
        QVERIFY(!f.placeForPosition);
        QCOMPARE(f.pplace->text(), lookedUp); // still shown, no longer this position's
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));
        for (const QJsonObject& t : ReadAll(photos)) {
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), 12.5));
            QCOMPARE(Place(t), (QStringList{"", "", ""}));
        }

        // Shown again: the place of its new position is looked up.
        QTRY_COMPARE(f.pplace->text(), QStringLiteral("Road 12.5"));
        apptest::Type(f.plat, "-3.5");
        f.btnUpdateMap->click();
        QTRY_COMPARE(f.pplace->text(), QStringLiteral("Road -3.5"));
        QVERIFY(f.placeForPosition && f.gpsEdited);
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));
        for (const QJsonObject& t : ReadAll(photos)) {
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), -3.5));
            QCOMPARE(Place(t), (QStringList{"Road -3.5", "Road -3.5", "Country -7.25"}));
        }
    }

    // The photo shown was changed by another program after the panel read it:
    // its stale values do not go over the outside ones.
    void aPhotoChangedOutsideSinceItWasShownKeepsTheOutsideValues() {
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        photofixture::RunExiftool({"-q", "-overwrite_original", "-Description=other", photos[0]});
        const QByteArray outside = photofixture::FileBytes(photos[0]);
        apptest::Type(f.plat, "5.5"); // edited: the other photos get the position
        apptest::Type(f.plong, "6.5");
        f.SelectAll1Click();
        const QString report = p.update();
        QVERIFY2(report.contains(QFileInfo(photos[0]).fileName() +
                                 QStringLiteral(": changed by another program since it was shown")),
                 qPrintable(report));
        QCOMPARE(photofixture::FileBytes(photos[0]), outside);
        const QHash<QString, QJsonObject> after = ReadAll(photos);
        QCOMPARE(photofixture::Text(after[photos[0]], "XMP-dc:Description"), QStringLiteral("other"));
        for (const QString& photo : photos.mid(1)) {
            QVERIFY(Near(after[photo].value("Composite:GPSLatitude").toDouble(), 5.5));
            QCOMPARE(photofixture::Text(after[photo], "IFD0:ImageDescription"),
                     OwnValues(photos.indexOf(photo)).notes);
        }
    }

    // Five photos, the third in a folder the program may not write (for the
    // superuser, who writes any folder: a file without write permission).
    void aReadOnlyPhotoIsNamedAndTheOthersAreUpdated() {
        Program p;
        TForm1& f = p.f;
        QStringList photos = PreparePhotos(p.ws, 5);
        const QString lockedFolder = p.ws.path("locked");
        QVERIFY(QDir().mkpath(lockedFolder));
        const QString third = lockedFolder + "/third.jpg";
        QVERIFY(QFile::rename(photos[2], third));
        photos[2] = third;
        const QFileDevice::Permissions folderMode = QFile(lockedFolder).permissions();
        const QFileDevice::Permissions fileMode = QFile(third).permissions();
        const bool superuser = ::geteuid() == 0;
        if (superuser)
            QVERIFY(QFile(third).setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        else
            QVERIFY(QFile(lockedFolder).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray thirdBefore = photofixture::FileBytes(third);

        p.load(photos);
        apptest::Type(f.plat, "-20.5");
        apptest::Type(f.plong, "30.5");
        f.SelectAll1Click();
        const QString report = p.update();
        QFile(lockedFolder).setPermissions(folderMode);
        QFile(third).setPermissions(fileMode);

        QVERIFY2(report.contains("4 of 5 photos were updated"), qPrintable(report));
        QVERIFY2(report.contains("third.jpg"), qPrintable(report));
        QCOMPARE(photofixture::FileBytes(third), thirdBefore);
        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (const QString& photo : photos)
            if (photo != third) QVERIFY(Near(after[photo].value("Composite:GPSLatitude").toDouble(), -20.5));
    }

    // Without the tool, position and notes go in and the report says that the
    // keywords and the place did not.
    void noToolBesideTheProgramIsSaid() {
        Program p(false);
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        apptest::Type(f.plat, "1.5");
        apptest::Type(f.plong, "2.5");
        f.pkeywords->setPlainText("never written");
        f.SelectAll1Click();
        const QString report = p.update();
        QVERIFY(report != QStringLiteral("All Photos Updated"));
        QVERIFY2(report.contains("exiftool does not lie beside the program"), qPrintable(report));
        for (const QString& photo : photos)
            QVERIFY2(report.contains(QFileInfo(photo).fileName()), qPrintable(report));
        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (int i = 0; i < photos.size(); ++i) {
            QVERIFY(Near(after[photos[i]].value("Composite:GPSLatitude").toDouble(), 1.5));
            QCOMPARE(Keywords(after[photos[i]]), OwnValues(i).keywords);
        }
    }

    // 200 copies get a searched position with its place, typed notes and
    // keywords; each is read back, and the run leaves no file of its own behind.
    void twoHundredPhotosAreWrittenWhole() {
        NominatimStandIn nominatim;
        nominatim.setSearchReply(R"([{"lat":"64.1466","lon":"-21.9426","display_name":"Reykjavik"}])");
        nominatim.setReverseReply(
            R"({"address":{"tourism":"Harpa","road":"Austurbakki 2","city":"Reykjavik",)"
            R"("country":"Iceland"}})");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 200);
        p.load(photos);
        f.searchaddress->setText("Harpa, Reykjavik");
        f.btnSearch->click();
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Iceland"));
        QVERIFY(f.placeForPosition);
        f.pnote->setPlainText(QString::fromUtf8("Tónleikahús, \"Harpa\"\nsecond line"));
        f.pkeywords->setPlainText(QString::fromUtf8("concert hall, Reykjavík, -dash"));
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        QCOMPARE(after.size(), photos.size());
        for (const QString& photo : photos) {
            const QJsonObject& t = after[photo];
            QVERIFY2(Near(t.value("Composite:GPSLatitude").toDouble(), 64.1466), qPrintable(photo));
            QVERIFY2(Near(t.value("Composite:GPSLongitude").toDouble(), -21.9426), qPrintable(photo));
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"),
                     QString::fromUtf8("Tónleikahús, \"Harpa\"\nsecond line"));
            QCOMPARE(Keywords(t), (QStringList{"concert hall", QString::fromUtf8("Reykjavík"), "-dash"}));
            QCOMPARE(Place(t), (QStringList{"Harpa", "Austurbakki 2, Reykjavik", "Iceland"}));
        }
        // Nothing but the photos beside them, and no folder of the run left in
        // the temporary folder.
        QCOMPARE(
            QDir(p.ws.photoDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
            photos.size());
        const QStringList runFolders =
            QDir(QString::fromStdString(platform::PrivateFolder::Parent().string()))
                .entryList({"vellimap-update-*"}, QDir::AllEntries | QDir::Hidden);
        QVERIFY2(runFolders.isEmpty(), qPrintable(runFolders.join(", ")));
    }

    // The run stops after the photo in hand, by Cancel or by closing the window
    // with Yes (No keeps it running): the photos done have everything, the rest
    // nothing, and the report lists those not attempted.
    void aRunStopsAfterThePhotoInHand_data() {
        QTest::addColumn<bool>("byClosing");
        QTest::newRow("Cancel") << false;
        QTest::newRow("closing the window") << true;
    }

    void aRunStopsAfterThePhotoInHand() {
        QFETCH(bool, byClosing);
        Program p;
        TForm1& f = p.f;
        QSignalSpy closed(&f, &TForm1::closed);
        const QStringList photos = PreparePhotos(p.ws, 40);
        const QHash<QString, QByteArray> before = Bytes(photos);
        p.load(photos);
        apptest::Type(f.plat, "45.5");
        apptest::Type(f.plong, "-100.25");
        f.pnote->setPlainText("Stopped run");
        f.SelectAll1Click();
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        QVERIFY(f.updating());
        QTRY_VERIFY_WITH_TIMEOUT(f.progressbar1->value() >= 3, 60000);
        QVERIFY(f.bstatus->text().startsWith("Updating photo "));
        if (byClosing) {
            p.answers.reply = false; // No: the run goes on, the window stays
            QVERIFY(!f.close());
            QCOMPARE(p.answers.asked.size(), 1);
            QVERIFY(p.answers.asked[0].startsWith("Photos are still being updated."));
            QVERIFY(f.updating() && f.isVisible());
            p.answers.reply = true;
            QVERIFY(!f.close()); // Yes: it closes once the photo in hand is done
            QVERIFY(f.isVisible());
        } else {
            QVERIFY(f.btnCancelUpdate->isVisible());
            f.btnCancelUpdate->click();
            QCOMPARE(f.bstatus->text(), QStringLiteral("Stopping after the photo in hand"));
        }
        QVERIFY(apptest::WaitForUpdateRun(f));
        const QString report = p.answers.asked.last();
        QVERIFY2(report.contains("The update was cancelled; these photos were not attempted:"),
                 qPrintable(report));
        QCOMPARE(closed.count(), byClosing ? 1 : 0);
        QCOMPARE(f.isVisible(), !byClosing);

        // The photos in list order: those done first, then those not attempted.
        int done = 0;
        while (done < photos.size() && photofixture::FileBytes(photos[done]) != before[photos[done]])
            ++done;
        QVERIFY2(done >= 3 && done < photos.size(), qPrintable(QString::number(done)));
        QVERIFY2(report.contains(QStringLiteral("%1 of 40 photos were updated").arg(done)),
                 qPrintable(report));
        const QHash<QString, QJsonObject> after = ReadAll(photos.first(done));
        for (const QString& photo : photos.first(done)) {
            QVERIFY(!report.contains(QFileInfo(photo).fileName()));
            QVERIFY(Near(after[photo].value("Composite:GPSLatitude").toDouble(), 45.5));
            QCOMPARE(photofixture::Text(after[photo], "IFD0:ImageDescription"),
                     QStringLiteral("Stopped run"));
        }
        for (const QString& photo : photos.mid(done))
            QVERIFY2(photofixture::FileBytes(photo) == before[photo], qPrintable(photo));
        QVERIFY2(report.contains(QFileInfo(photos[done]).fileName()), qPrintable(report));
    }

    // After the run the panel shows what the photo shown holds now, unless the
    // user changed the panel meanwhile.
    void theShownPhotoIsReadAgainUnlessEditedSince_data() {
        QTest::addColumn<bool>("editMeanwhile");
        QTest::newRow("untouched") << false;
        QTest::newRow("notes typed meanwhile") << true;
    }

    void theShownPhotoIsReadAgainUnlessEditedSince() {
        QFETCH(bool, editMeanwhile);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        apptest::Type(f.plat, "7.25");
        apptest::Type(f.plong, "8.5");
        f.SelectAll1Click();
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        if (editMeanwhile) f.pnote->setPlainText("typed meanwhile");
        QVERIFY(apptest::WaitForUpdateRun(f));
        QCOMPARE(p.answers.asked, QStringList{"All Photos Updated"});
        QCOMPARE(f.shownPhoto, photos[0]);
        // Read again or not, the panel stands for the photo as the run wrote it.
        QVERIFY(f.shownIdentity == platform::IdentifyFile(photos[0].toStdString()));
        QCOMPARE(f.gpsEdited, editMeanwhile);
        QCOMPARE(f.pnote->toPlainText(),
                 editMeanwhile ? QStringLiteral("typed meanwhile") : OwnValues(0).notes);
        QCOMPARE(f.plat->text(), QStringLiteral("7.25"));
        // So the next update of it is no other program's change.
        f.filelisting->selectionModel()->select(f.filelistingModel->index(0), QItemSelectionModel::ClearAndSelect);
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));
        QCOMPARE(photofixture::Text(photofixture::ReadTags(photos[0]), "IFD0:ImageDescription"), f.pnote->toPlainText());
    }
};

int main(int argc, char** argv) {
    // Notes and keywords with letters beyond ASCII, as on a desktop.
    qputenv("LC_ALL", "C.UTF-8");
    apptest::PrepareEnvironment();
    QApplication app(argc, argv);
    SetUpApplicationLook();
    apptest::NoRequestSpacing();
    TestUpdateRun test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_updaterun.moc"
