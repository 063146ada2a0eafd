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

#include "app/csvexport.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoupdater.h"

#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <chrono>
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
        "nikon_d2h_gps_south.jpg",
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

// Photos that hold what the panel cannot show whole, each with a position:
// keywords holding a comma (in IPTC and XMP), keywords and a description in
// XMP only, a UserComment apart from the description, notes with blanks
// around them.
QStringList PrepareAwkwardPhotos(const photofixture::Workspace& ws) {
    const QList<QPair<QString, QStringList>> kinds = {
        {"nikon_d800_gps_MM.jpg",
         {"-IPTC:Keywords=Smith, John", "-IPTC:Keywords=Paris", "-XMP-dc:Subject=Smith, John",
          "-XMP-dc:Subject=Paris"}},
        {"canon_eos20d.jpg",
         {"-IPTC:Keywords=", "-EXIF:ImageDescription=", "-EXIF:UserComment=", "-XMP-dc:Subject=xmp one",
          "-XMP-dc:Subject=xmp two", "-XMP-dc:Description=xmp description"}},
        {"olympus_pen_e-p3.jpg",
         {"-EXIF:ImageDescription=A description", "-EXIF:UserComment=Copyright 2008 someone else"}},
        {"google_pixel_gps.jpg", {"-EXIF:ImageDescription=  spaced note  ", "-IPTC:Keywords=one"}},
    };
    QStringList photos;
    QList<QStringList> commands;
    for (int i = 0; i < kinds.size(); ++i) {
        const QString photo = ws.copyPhoto(kinds[i].first, QStringLiteral("awkward%1_%2").arg(i).arg(kinds[i].first));
        photos << photo;
        commands << QStringList{QStringLiteral("-overwrite_original"), QStringLiteral("-GPSLatitude=%1").arg(10 + i),
                                QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=%1").arg(20 + i),
                                QStringLiteral("-GPSLongitudeRef=E")} +
                        kinds[i].second + QStringList{photo};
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

// A list tag's items (one item when stored once).
QStringList List(const QJsonObject& tags, const QString& key) {
    const QJsonValue v = tags.value(key);
    if (v.isUndefined()) return {};
    if (!v.isArray()) return {v.toVariant().toString()};
    QStringList items;
    for (const QJsonValue& item : v.toArray())
        items << item.toVariant().toString();
    return items;
}

QStringList Keywords(const QJsonObject& tags) {
    return List(tags, "IPTC:Keywords");
}

// The lines a report lists under a heading, up to the next blank line.
QStringList Listed(const QString& report, const QString& heading) {
    const qsizetype at = report.indexOf(heading);
    if (at < 0) return {};
    return report.mid(at + heading.size()).section(QStringLiteral("\n\n"), 0, 0).split('\n', Qt::SkipEmptyParts);
}

// The report of a run that wrote every one of count photos, each with a
// position for which no place was found, in place of the photo's own, and
// failed nowhere.
bool AllWrittenTakingTheOldPlace(const QString& report, int count) {
    return report.startsWith(QStringLiteral("%1 of %1 photos were updated.").arg(count)) &&
           report.contains(QStringLiteral("position written; no place was found for it, so its old place was removed")) &&
           !report.contains(QStringLiteral("were not updated"));
}

const QStringList kNoPlace = {"", "", ""};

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
    // Puts text at the end of a text field, as the user's typing or pasting does.
    static void Append(QPlainTextEdit* field, const QString& text) {
        field->moveCursor(QTextCursor::End);
        field->insertPlainText(text);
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
        // The click comes before the place of the typed position is looked up:
        // it waits for the answer, while the user goes on.
        const QString report = p.update();
        QVERIFY2(AllWrittenTakingTheOldPlace(report, 40), qPrintable(report));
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
            // Keywords were not edited: each photo keeps its own. The service
            // knew no place for the position: none stands beside it.
            QCOMPARE(Keywords(t), own.keywords);
            QCOMPARE(Place(t), kNoPlace);
        }
        for (const QString& photo : left)
            QVERIFY2(photofixture::FileBytes(photo) == leftBefore[photo], qPrintable(photo));
    }

    // A new position, searched or typed, goes into 20 photos, the one shown
    // too; their notes, keywords and every other tag stay as each photo holds
    // them.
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
        const QString report = p.update();
        QVERIFY2(AllWrittenTakingTheOldPlace(report, 20), qPrintable(report));

        const QHash<QString, QJsonObject> after = ReadAll(photos, tags);
        for (int i = 0; i < photos.size(); ++i) {
            QJsonObject was = before[photos[i]], now = after[photos[i]];
            QVERIFY(Near(now.value("GPS:GPSLatitude").toDouble(), 41.2865));
            QCOMPARE(now.value("GPS:GPSLatitudeRef").toString(), QStringLiteral("S"));
            QVERIFY(Near(now.value("GPS:GPSLongitude").toDouble(), 174.7762));
            // No place was found for the position: the photo's old one is gone
            // (and with it an XMP packet that held nothing else, its writer's
            // name included).
            QCOMPARE(Place(now), kNoPlace);
            // Where a block lies in the file (the thumbnail's offset) is no
            // value of the photo: the rewrite may move it.
            for (QJsonObject* t : {&was, &now})
                for (const QString& key : t->keys())
                    if (key.startsWith("GPS:") || key.startsWith("XMP-iptcCore:") || key.endsWith("Offset") ||
                        key.endsWith("Offsets") || key.endsWith("Start") || key == "XMP-x:XMPToolkit")
                        t->remove(key);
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

    // Notes typed for five photos: each keeps its own position, place, address
    // and country, also when the photo shown has its place looked up.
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
            // The position was not edited: no place goes with it, not even the
            // one looked up for the photo shown.
            QCOMPARE(Place(t), Place(before[photos[i]]));
        }
    }

    // A typed position has its own place looked up, and goes into the photos
    // with it; when the service cannot say, the position goes without one,
    // each photo's old place goes, and the report names them.
    void aTypedPositionGetsItsOwnPlace_data() {
        QTest::addColumn<bool>("found");
        QTest::newRow("the service names it") << true;
        QTest::newRow("the service fails") << false;
    }

    void aTypedPositionGetsItsOwnPlace() {
        QFETCH(bool, found);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Road {lat}","country":"Country {lon}"}})");
        if (!found) nominatim.setReverseStatus(500);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        QCOMPARE(f.pplace->text(), OwnValues(0).place);
        apptest::Type(f.plat, "12.5");
        apptest::Type(f.plong, "-7.25");
        QVERIFY(f.pplace->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(f.pplace->placeholderText().isEmpty(), 10000); // answered
        QCOMPARE(f.placeForPosition, found);
        f.SelectAll1Click();
        const QString report = p.update();
        if (found) QCOMPARE(report, QStringLiteral("All Photos Updated"));
        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (int i = 0; i < photos.size(); ++i) {
            const QJsonObject& t = after[photos[i]];
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), 12.5));
            QVERIFY(Near(t.value("Composite:GPSLongitude").toDouble(), -7.25));
            const QStringList place = found ? QStringList{"Road 12.5", "Road 12.5", "Country -7.25"} : kNoPlace;
            QCOMPARE(Place(t), place);
            if (!found) QVERIFY2(report.contains(QFileInfo(photos[i]).fileName()), qPrintable(report));
        }
        if (!found) QVERIFY2(AllWrittenTakingTheOldPlace(report, 3), qPrintable(report));
    }

    // Place, address and country typed in go into every selected photo as
    // typed, with or without a new position; with one, the fields not typed in
    // get the place looked up for it.
    void aTypedPlaceIsWritten_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("position");
        QTest::newRow("into one photo") << 1 << false;
        QTest::newRow("into three photos") << 3 << false;
        QTest::newRow("into three photos, with a new position") << 3 << true;
    }

    void aTypedPlaceIsWritten() {
        QFETCH(int, count);
        QFETCH(bool, position);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Road {lat}","country":"Country {lon}"}})");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, count);
        p.load(photos);
        QCOMPARE(f.pplace->text(), OwnValues(0).place);
        apptest::Type(f.pplace, "Typed Place");
        QStringList typed = {"Typed Place", OwnValues(0).address + ", typed", "Typed Country"};
        if (position) {
            apptest::Type(f.plat, "12.5");
            apptest::Type(f.plong, "-7.25");
            typed = QStringList{"Typed Place", "Road 12.5", "Country -7.25"};
        } else {
            Program::Append(f.paddress, ", typed");
            apptest::Type(f.pcountry, "Typed Country");
        }
        p.selectRows(0, count - 1);
        QVERIFY(f.findChild<QLabel*>("placeCaption")->text().startsWith(QStringLiteral("\u2022 ")));
        const QString photosWord = count == 1 ? "1 photo" : QStringLiteral("%1 photos").arg(count);
        QCOMPARE(f.willWrite->text(), position ? "Will write: position, place \u2192 " + photosWord
                                               : "Will write: place \u2192 " + photosWord);
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (int i = 0; i < count; ++i) {
            const QJsonObject& t = after[photos[i]];
            const Own own = OwnValues(i);
            QCOMPARE(Place(t), typed);
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), position ? 12.5 : own.lat));
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), own.notes);
            QCOMPARE(Keywords(t), own.keywords);
        }
        // The panel shows the photo as written: nothing is edited any more.
        QVERIFY(!f.placeEdited && !f.addressEdited && !f.countryEdited && !f.gpsEdited);
        QCOMPARE(f.pplace->text(), QStringLiteral("Typed Place"));
    }

    // The place of a new position is on its way when "Update Photo" is
    // clicked: the click waits for it, saying so, while the window takes input
    // (which changes nothing the click writes). The answer goes in with the
    // position; a geocoder that is down or answers nonsense, a wait cut short
    // by Cancel or by the lookup's time limit take each photo's old place
    // away, and the report says so. Neither the panel nor the export shows an
    // old place after.
    void aClickWaitsForThePlaceOfItsPosition_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("the answer comes") << "answer";
        QTest::newRow("the geocoder is down") << "down";
        QTest::newRow("the geocoder answers nonsense") << "nonsense";
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("the lookup's time limit") << "time limit";
    }

    void aClickWaitsForThePlaceOfItsPosition() {
        QFETCH(QString, end);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Road {lat}","country":"Country {lon}"}})");
        // A geocoder that is down or answers nonsense fails at once.
        const bool fails = end == "down" || end == "nonsense";
        nominatim.setReverseDelay(end == "answer" ? 3000 : fails ? 0 : 30000);
        if (end == "down") nominatim.setReverseStatus(503);
        if (end == "nonsense") nominatim.setReverseReply("<html><h1>Bad gateway</h1>{\"address\":");
        const geo::HttpOptions usual = geo::DefaultHttpOptions();
        struct Restore {
            geo::HttpOptions options;
            ~Restore() { geo::SetDefaultHttpOptions(options); }
        } restore{usual};
        if (end == "time limit") {
            geo::HttpOptions shortLimit = usual;
            shortLimit.timeout = std::chrono::milliseconds(2500);
            geo::SetDefaultHttpOptions(shortLimit);
        }
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        apptest::Type(f.plat, "12.5");
        apptest::Type(f.plong, "-7.25");
        f.SelectAll1Click();
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        QVERIFY(f.updating());
        QVERIFY2(f.bstatus->text().startsWith("Waiting up to") || fails, qPrintable(f.bstatus->text()));
        if (!fails) {
            QVERIFY(f.btnCancelUpdate->isVisible() && !f.btnUpdatePhoto->isEnabled());
            // The window is the user's meanwhile: another photo, other notes.
            QTest::qWait(300);
            f.filelisting->selectionModel()->setCurrentIndex(f.filelistingModel->index(1),
                                                             QItemSelectionModel::ClearAndSelect);
            QCOMPARE(f.shownPhoto, photos[1]);
            Program::Append(f.pnote, " typed while waiting");
            QVERIFY(f.updating());
            QVERIFY(photofixture::FileBytes(photos[2]) == Bytes({photos[2]})[photos[2]]);
            if (end == "cancel") f.btnCancelUpdate->click();
        }
        QVERIFY(apptest::WaitForUpdateRun(f, 60000));
        const QString report = p.answers.asked.value(0);
        const bool answered = end == "answer";
        if (answered)
            QCOMPARE(report, QStringLiteral("All Photos Updated"));
        else
            QVERIFY2(AllWrittenTakingTheOldPlace(report, 3), qPrintable(report));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        TCsvExporter exporter;
        exporter.getdate = [](const QDateTime&) { return QStringLiteral("a date"); };
        exporter.dogeocode = [](const QString&, const QString&, const geo::CancelFlag&) {
            return TCsvPlace{"Looked up now", "", ""};
        };
        for (int i = 0; i < photos.size(); ++i) {
            const QJsonObject& t = after[photos[i]];
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), 12.5));
            const QStringList lookedUp = {"Road 12.5", "Road 12.5", "Country -7.25"};
            QCOMPARE(Place(t), answered ? lookedUp : kNoPlace);
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), OwnValues(i).notes);
            // The export names the place of the position the photo holds.
            const QString row = exporter.RowFor(photos[i]);
            QVERIFY2(!row.contains("Own place"), qPrintable(row));
            QVERIFY2(row.contains(answered ? "Road 12.5" : "Looked up now"), qPrintable(row));
        }
        // The panel shows no old place beside the new position either.
        QTRY_VERIFY(!f.pplace->text().startsWith("Own place"));
        QVERIFY(!f.pcountry->text().startsWith("Own country"));
    }

    // Notes, a place or a position typed again as the shown photo holds them go
    // into the other selected photos; the shown one stays byte for byte.
    void aValueTypedAgainReachesTheOtherPhotos_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("notes") << "notes";
        QTest::newRow("place") << "place";
        QTest::newRow("position") << "position";
    }

    void aValueTypedAgainReachesTheOtherPhotos() {
        QFETCH(QString, field);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(R"({"address":{"road":"Road {lat}","country":"Country {lon}"}})");
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 2);
        const photofixture::FileState shownBefore = photofixture::FileState::Of(photos[0]);
        p.load(photos);
        const Own shown = OwnValues(0), other = OwnValues(1);
        QString typedLat, typedLon;
        if (field == "notes") {
            Program::Append(f.pnote, "x");
            QTest::keyClick(f.pnote, Qt::Key_Backspace);
            QCOMPARE(f.pnote->toPlainText(), shown.notes);
            QVERIFY(f.notesEdited);
        } else if (field == "place") {
            apptest::Type(f.pplace, shown.place);
            QVERIFY(f.placeEdited);
        } else {
            // The same number, written otherwise.
            apptest::Type(f.plat, f.plat->text() + (f.plat->text().contains('.') ? "0" : ".0"));
            typedLat = f.plat->text();
            typedLon = f.plong->text();
            QVERIFY(f.gpsEdited);
        }
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        QVERIFY(photofixture::FileState::Of(photos[0]) == shownBefore);
        const QJsonObject t = photofixture::ReadTags(photos[1]);
        QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), field == "notes" ? shown.notes : other.notes);
        QStringList place = {other.place, other.address, other.country};
        if (field == "place") place[0] = shown.place;
        if (field == "position") {
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), shown.lat));
            QVERIFY(Near(t.value("Composite:GPSLongitude").toDouble(), shown.lon));
            // With the place looked up for it.
            place = QStringList{"Road " + typedLat, "Road " + typedLat, "Country " + typedLon};
        } else {
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), other.lat));
        }
        QCOMPARE(Place(t), place);
        QCOMPARE(Keywords(t), other.keywords);
    }

    // exiftool leaves a photo unchanged (it will not rewrite IPTC it finds
    // faulty): the photo is not replaced and not reported as written, and the
    // report gives exiftool's warning; the other photo gets the keyword.
    void aPhotoTheToolLeavesUnchangedIsNotReplaced() {
        Program p;
        TForm1& f = p.f;
        const QString good = p.ws.copyPhoto("canon_eos20d.jpg", "good.jpg");
        const QString faulty = p.ws.copyPhoto("canon_eos20d.jpg", "faulty.jpg");
        photofixture::RunExiftool({"-q", "-overwrite_original", "-IPTC:Keywords=own", good, faulty});
        QVERIFY(photofixture::PutJunkAfterIptc(faulty));
        const photofixture::FileState before = photofixture::FileState::Of(faulty);
        p.load({good, faulty});
        Program::Append(f.pkeywords, ", added");
        f.SelectAll1Click();
        const QString report = p.update();
        QCOMPARE(report, QStringLiteral("1 of 2 photos were updated.\n\nThese photos were not updated:\nfaulty.jpg: "
                                        "keywords not written: exiftool left the photo unchanged: Warning: [Minor] "
                                        "Unrecognized data in IPTC padding"));
        QVERIFY(photofixture::FileState::Of(faulty) == before);
        QCOMPARE(Keywords(photofixture::ReadTags(good)), (QStringList{"own", "added"}));
    }

    // The photo shown was changed by another program after the panel read it:
    // its stale values do not go over the outside ones.
    void aPhotoChangedOutsideSinceItWasShownKeepsTheOutsideValues() {
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        photofixture::RunExiftool(
            {"-q", "-overwrite_original", "-Description=other", "-IPTC:Keywords+=outside", photos[0]});
        const QByteArray outside = photofixture::FileBytes(photos[0]);
        apptest::Type(f.plat, "5.5"); // edited: the other photos get the position
        apptest::Type(f.plong, "6.5");
        f.pnote->setPlainText("Typed notes");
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
            QCOMPARE(photofixture::Text(after[photo], "IFD0:ImageDescription"), QStringLiteral("Typed notes"));
        }

        // The panel shows what the photo holds now, and what the user typed,
        // still marked: the next click writes the typing over the outside values.
        QCOMPARE(f.shownPhoto, photos[0]);
        QCOMPARE(f.plat->text(), QStringLiteral("5.5"));
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("Typed notes"));
        QVERIFY(f.gpsEdited && f.notesEdited && !f.keywordsEdited);
        QCOMPARE(f.pkeywords->toPlainText(), (OwnValues(0).keywords + QStringList{"outside"}).join(", "));
        f.filelisting->selectionModel()->select(f.filelistingModel->index(0), QItemSelectionModel::ClearAndSelect);
        const QString again = p.update();
        QVERIFY2(AllWrittenTakingTheOldPlace(again, 1), qPrintable(again));
        const QJsonObject t = photofixture::ReadTags(photos[0]);
        QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), 5.5));
        QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), QStringLiteral("Typed notes"));
        QCOMPARE(Keywords(t), OwnValues(0).keywords + QStringList{"outside"});
        QVERIFY(!f.gpsEdited && !f.notesEdited);
    }

    // A click with nothing edited (or a keyword typed and deleted, or what is
    // edited not ticked) writes nothing, says so, and leaves every selected
    // photo byte for byte as it was.
    void nothingEditedLeavesEveryFileAsItWas_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("untouched") << "";
        QTest::newRow("a keyword typed and deleted") << "keyword back";
        QTest::newRow("notes edited, their box not ticked") << "notes unticked";
    }

    void nothingEditedLeavesEveryFileAsItWas() {
        QFETCH(QString, edit);
        NominatimStandIn nominatim; // knows no place
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PrepareAwkwardPhotos(p.ws) + PreparePhotos(p.ws, 2);
        const QHash<QString, QByteArray> before = Bytes(photos);
        p.load(photos);
        f.SelectAll1Click();
        if (edit == "notes unticked") {
            Program::Append(f.pnote, "x");
            f.savenotes->setChecked(false);
        }
        if (edit == "keyword back") {
            Program::Append(f.pkeywords, ", new");
            for (int i = 0; i < 5; ++i) QTest::keyClick(f.pkeywords, Qt::Key_Backspace);
        }
        QVERIFY(!f.gpsEdited && !f.keywordsEdited);
        QCOMPARE(f.willWrite->text(), QStringLiteral("Nothing to write"));
        const QString said = p.update();
        QVERIFY2(said.startsWith("Nothing to write"), qPrintable(said));
        QVERIFY(!f.updating());
        for (const QString& photo : photos)
            QVERIFY2(photofixture::FileBytes(photo) == before[photo], qPrintable(photo));
    }

    // The marker dragged to a new place for photos that hold what the panel
    // cannot show whole: only their GPS tags change, the shown one's too, and
    // the place tags of those that held one, as no place is known for it.
    void aDraggedPositionChangesOnlyTheGpsTags() {
        NominatimStandIn nominatim;
        nominatim.setReverseStatus(500); // no place to go with it
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PrepareAwkwardPhotos(p.ws) + PreparePhotos(p.ws, 3);
        const QHash<QString, QJsonObject> before = ReadAll(photos);
        p.load(photos);
        f.mapviewerCommandStateChange({{"nowlat", "-33.25"}, {"nowlong", "151.5"}, {"dzoom", "14"}});
        QVERIFY(f.gpsEdited && !f.notesEdited && !f.keywordsEdited);
        QTRY_VERIFY_WITH_TIMEOUT(f.pplace->placeholderText().isEmpty(), 10000); // the lookup has failed
        f.SelectAll1Click();
        const QString report = p.update();
        QVERIFY2(AllWrittenTakingTheOldPlace(report, photos.size()), qPrintable(report));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        for (const QString& photo : photos) {
            QJsonObject was = before[photo], now = after[photo];
            QVERIFY(Near(now.value("GPS:GPSLatitude").toDouble(), 33.25));
            QCOMPARE(now.value("GPS:GPSLatitudeRef").toString(), QStringLiteral("S"));
            QVERIFY(Near(now.value("GPS:GPSLongitude").toDouble(), 151.5));
            QCOMPARE(Place(now), kNoPlace);
            // The file's own facts (size, times) and where a block lies in it
            // are no values of the photo; the composite position follows GPS.
            for (QJsonObject* t : {&was, &now})
                for (const QString& key : t->keys())
                    if (key.startsWith("GPS:") || key.startsWith("System:") || key.startsWith("Composite:GPS") ||
                        key.startsWith("XMP-iptcCore:") || key.endsWith("Offset") || key.endsWith("Offsets") ||
                        key.endsWith("Start") || key == "XMP-x:XMPToolkit")
                        t->remove(key);
            QStringList keys = was.keys() + now.keys();
            keys.removeDuplicates();
            QStringList changed;
            for (const QString& key : keys)
                if (was.value(key) != now.value(key))
                    changed << key + ": " + photofixture::Text(was, key) + " -> " + photofixture::Text(now, key);
            QVERIFY2(changed.isEmpty(), qPrintable(photo + ": " + changed.join("; ")));
        }
    }

    // A keyword added and one removed for ten photos with lists of their own:
    // each keeps its other keywords, in IPTC and in XMP where it held them, a
    // keyword holding a comma stays one.
    void keywordsAreEditedInEachPhotosOwnList() {
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PrepareAwkwardPhotos(p.ws) + PreparePhotos(p.ws, 6);
        photofixture::RunExiftool({"-q", "-overwrite_original", "-IPTC:Keywords+=Paris", photos[4], photos[5]});
        const QHash<QString, QJsonObject> before = ReadAll(photos);
        p.load(photos);
        QCOMPARE(f.pkeywords->toPlainText(), QStringLiteral("Smith, John, Paris"));
        f.pkeywords->setPlainText("Smith, John, NEWKW");
        QCOMPARE(f.updateRequest().keywordsAdded, QStringList{"NEWKW"});
        QCOMPARE(f.updateRequest().keywordsRemoved, QStringList{"Paris"});
        f.SelectAll1Click();
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));

        const QHash<QString, QJsonObject> after = ReadAll(photos);
        auto edited = [](QStringList list) {
            list.removeAll("Paris");
            return list << "NEWKW";
        };
        for (const QString& photo : photos) {
            QCOMPARE(Keywords(after[photo]), edited(Keywords(before[photo])));
            const QStringList subject = List(before[photo], "XMP-dc:Subject");
            QCOMPARE(List(after[photo], "XMP-dc:Subject"), subject.isEmpty() ? QStringList() : edited(subject));
        }
        // The photo shown holds what the panel shows, and nothing is edited any more.
        QCOMPARE(f.pkeywords->toPlainText(), QStringLiteral("Smith, John, NEWKW"));
        QVERIFY(!f.keywordsEdited);
    }

    // A keyword longer than a photo can hold is refused at the click, before
    // any photo is touched.
    void aKeywordTooLongIsRefusedAtTheClick_data() {
        QTest::addColumn<QString>("keyword");
        QTest::newRow("65 letters") << QString(65, QLatin1Char('k'));
        QTest::newRow("22 letters of three bytes each") << QString(22, QChar(0x65E5));
    }

    void aKeywordTooLongIsRefusedAtTheClick() {
        QFETCH(QString, keyword);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        const QHash<QString, QByteArray> before = Bytes(photos);
        p.load(photos);
        Program::Append(f.pkeywords, ", " + keyword);
        f.SelectAll1Click();
        const QString said = p.update();
        QVERIFY(!f.updating());
        QVERIFY2(said.contains(keyword), qPrintable(said));
        for (const QString& photo : photos)
            QVERIFY2(photofixture::FileBytes(photo) == before[photo], qPrintable(photo));
        QVERIFY(f.keywordsEdited); // the typing stays, to be put right
    }

    // While the run works, the user shows a photo the run has not written yet
    // and types its notes: the run writes it, the typing stays, marked, and
    // the next click on it is no other program's change.
    void typingOverAPhotoTheRunWritesLaterIsKept() {
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 20);
        const QByteArray lastBefore = photofixture::FileBytes(photos.last());
        p.load(photos);
        f.pnote->setPlainText("For every photo");
        f.SelectAll1Click();
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        QVERIFY(f.updating());
        f.filelisting->selectionModel()->setCurrentIndex(f.filelistingModel->index(19),
                                                         QItemSelectionModel::ClearAndSelect);
        QCOMPARE(f.shownPhoto, photos.last());
        f.pnote->setPlainText("Typed while the run works");
        // Shown and typed before the run came to it.
        QVERIFY(photofixture::FileBytes(photos.last()) == lastBefore);
        QVERIFY(apptest::WaitForUpdateRun(f));
        QCOMPARE(p.answers.asked, QStringList{"All Photos Updated"});
        QCOMPARE(photofixture::Text(photofixture::ReadTags(photos.last()), "IFD0:ImageDescription"),
                 QStringLiteral("For every photo"));

        QCOMPARE(f.shownPhoto, photos.last());
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("Typed while the run works"));
        QVERIFY(f.notesEdited && !f.gpsEdited && !f.keywordsEdited);
        QCOMPARE(f.LMDDockPanel3->windowTitle(), QStringLiteral("\u2022 Photo's Notes (edited)"));
        QVERIFY(f.shownIdentity == platform::IdentifyFile(photos.last().toStdString()));
        QCOMPARE(p.update(), QStringLiteral("All Photos Updated"));
        QCOMPARE(photofixture::Text(photofixture::ReadTags(photos.last()), "IFD0:ImageDescription"),
                 QStringLiteral("Typed while the run works"));
        QVERIFY(!f.notesEdited);
    }

    // A tool that works long on one photo: the status bar says for how long,
    // and Cancel still ends it, leaving the photo as it was.
    void aLongWaitOnOnePhotoIsShown() {
        Program p(false);
        TForm1& f = p.f;
        QFile tool(p.ws.appPath() + "exiftool"); // answers nothing, ever
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\nexec sleep 600\n");
        tool.close();
        QVERIFY(tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QStringList photos = PreparePhotos(p.ws, 1);
        const QByteArray before = photofixture::FileBytes(photos[0]);
        p.load(photos);
        Program::Append(f.pkeywords, ", slow");
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        QVERIFY(f.updating());
        QTRY_VERIFY_WITH_TIMEOUT(f.bstatus->text().contains("has been working on it"), 60000);
        const QRegularExpressionMatch said =
            QRegularExpression("^Updating photo 1 of 1: (.+) \u2014 exiftool has been working on it for (\\d+) s$")
                .match(f.bstatus->text());
        QVERIFY2(said.hasMatch(), qPrintable(f.bstatus->text()));
        QCOMPARE(said.captured(1), QFileInfo(photos[0]).fileName());
        QVERIFY(said.captured(2).toInt() > 10);
        f.btnCancelUpdate->click();
        QVERIFY(apptest::WaitForUpdateRun(f));
        QVERIFY2(p.answers.asked.value(0).contains("cancelled"), qPrintable(p.answers.asked.value(0)));
        QVERIFY(photofixture::FileBytes(photos[0]) == before);
    }

    // The report's box carries an error icon only when a photo failed.
    void theReportHasAnErrorIconOnlyForAFailure_data() {
        QTest::addColumn<bool>("changedOutside");
        QTest::newRow("written without a place") << false;
        QTest::newRow("a photo changed from outside") << true;
    }

    void theReportHasAnErrorIconOnlyForAFailure() {
        QFETCH(bool, changedOutside);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 2);
        p.load(photos);
        if (changedOutside) photofixture::RunExiftool({"-q", "-overwrite_original", "-Description=other", photos[0]});
        apptest::Type(f.plat, "1.5");
        apptest::Type(f.plong, "2.5");
        f.SelectAll1Click();
        // The real box this time, read and closed as soon as it is up.
        appdialogs::SetHook({});
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QTimer watch;
        watch.setInterval(20);
        connect(&watch, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                icon = box->icon();
                box->done(QMessageBox::Ok);
            }
        });
        watch.start();
        f.btnUpdatePhoto->click();
        QVERIFY(apptest::WaitForUpdateRun(f));
        QTRY_VERIFY(icon != QMessageBox::NoIcon);
        QCOMPARE(icon, changedOutside ? QMessageBox::Critical : QMessageBox::Information);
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

    // Without the tool, the notes go in and the report says what did not: the
    // keywords, and the position of a photo whose old place the tool would
    // have had to take away. A photo without a place of its own gets the
    // position.
    void noToolBesideTheProgramIsSaid() {
        Program p(false);
        TForm1& f = p.f;
        const QStringList placed = PreparePhotos(p.ws, 3);
        const QString plain = p.ws.copyPhoto("canon_eos20d.jpg");
        p.load(placed + QStringList{plain});
        apptest::Type(f.plat, "1.5");
        apptest::Type(f.plong, "2.5");
        f.pkeywords->setPlainText("never written");
        f.pnote->setPlainText("Written without the tool");
        f.SelectAll1Click();
        const QString report = p.update();
        QVERIFY2(report.contains("3 photos: notes written; position, place and keywords not written (exiftool is "
                                 "missing):\n" +
                                 QFileInfo(placed[0]).fileName()),
                 qPrintable(report));
        QVERIFY2(report.contains("1 photo: position and notes written; keywords not written (exiftool is missing):\n" +
                                 QFileInfo(plain).fileName()),
                 qPrintable(report));
        QVERIFY2(report.contains("its position was not written either"), qPrintable(report));
        const QHash<QString, QJsonObject> after = ReadAll(placed + QStringList{plain});
        for (int i = 0; i < placed.size(); ++i) {
            const QJsonObject& t = after[placed[i]];
            const Own own = OwnValues(i);
            QVERIFY(Near(t.value("Composite:GPSLatitude").toDouble(), own.lat));
            QCOMPARE(Place(t), (QStringList{own.place, own.address, own.country}));
            QCOMPARE(Keywords(t), own.keywords);
            QCOMPARE(photofixture::Text(t, "IFD0:ImageDescription"), QStringLiteral("Written without the tool"));
        }
        QVERIFY(Near(after[plain].value("Composite:GPSLatitude").toDouble(), 1.5));
        QCOMPARE(photofixture::Text(after[plain], "IFD0:ImageDescription"), QStringLiteral("Written without the tool"));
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
            // Added to each photo's own keywords; the photo shown had its own taken away.
            const QStringList typed = {"concert hall", QString::fromUtf8("Reykjavík"), "-dash"};
            QCOMPARE(Keywords(t), photo == photos.first() ? typed : OwnValues(photos.indexOf(photo)).keywords + typed);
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
        const QStringList notAttempted = Listed(report, "these photos were not attempted:\n");
        QCOMPARE(notAttempted.value(0), QFileInfo(photos[done]).fileName());
        const QHash<QString, QJsonObject> after = ReadAll(photos.first(done));
        for (const QString& photo : photos.first(done)) {
            QVERIFY(!notAttempted.contains(QFileInfo(photo).fileName()));
            QVERIFY(Near(after[photo].value("Composite:GPSLatitude").toDouble(), 45.5));
            QCOMPARE(photofixture::Text(after[photo], "IFD0:ImageDescription"),
                     QStringLiteral("Stopped run"));
        }
        for (const QString& photo : photos.mid(done))
            QVERIFY2(photofixture::FileBytes(photo) == before[photo], qPrintable(photo));
    }

    // After the run the panel shows what the photo shown holds now; what the
    // user typed meanwhile stays, and counts as an edit.
    void theShownPhotoIsReadAgainKeepingTheTyping_data() {
        QTest::addColumn<bool>("editMeanwhile");
        QTest::addColumn<bool>("confirmed"); // the position confirmed with "Update Map"
        QTest::newRow("untouched") << false << false;
        QTest::newRow("notes typed meanwhile") << true << false;
        QTest::newRow("the position confirmed, notes typed meanwhile") << true << true;
    }

    void theShownPhotoIsReadAgainKeepingTheTyping() {
        QFETCH(bool, editMeanwhile);
        QFETCH(bool, confirmed);
        Program p;
        TForm1& f = p.f;
        const QStringList photos = PreparePhotos(p.ws, 3);
        p.load(photos);
        apptest::Type(f.plat, "7.25");
        apptest::Type(f.plong, "8.5");
        if (confirmed) f.btnUpdateMap->click();
        f.SelectAll1Click();
        p.answers.asked.clear();
        f.btnUpdatePhoto->click();
        if (editMeanwhile) f.pnote->setPlainText("typed meanwhile");
        QVERIFY(apptest::WaitForUpdateRun(f));
        QCOMPARE(p.answers.asked.size(), 1);
        QVERIFY2(AllWrittenTakingTheOldPlace(p.answers.asked[0], 3), qPrintable(p.answers.asked[0]));
        QCOMPARE(f.shownPhoto, photos[0]);
        // The panel stands for the photo as the run wrote it, which holds the
        // position now: that is no edit any more, confirmed or not.
        QVERIFY(f.shownIdentity == platform::IdentifyFile(photos[0].toStdString()));
        QCOMPARE(f.plat->text(), QStringLiteral("7.25"));
        QVERIFY(!f.gpsEdited);
        QCOMPARE(f.notesEdited, editMeanwhile);
        QCOMPARE(f.pnote->toPlainText(), editMeanwhile ? QStringLiteral("typed meanwhile") : OwnValues(0).notes);
        // So the next update of it is no other program's change.
        f.filelisting->selectionModel()->select(f.filelistingModel->index(0), QItemSelectionModel::ClearAndSelect);
        const QString said = p.update();
        QVERIFY2(said.startsWith(editMeanwhile ? "All Photos Updated" : "Nothing to write"), qPrintable(said));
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
