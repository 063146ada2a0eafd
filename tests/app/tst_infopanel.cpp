// The information panel: a photo's notes, keywords, date, position, and place
// from its XMP or from geocoding; the map page that goes with it.
#include "apptest.h"
#include "nominatimstandin.h"

#include "app/photoinfo.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "app/photoupdater.h"
#include "app/placelookup.h"
#include "app/previewview.h"
#include "metadata/imageio.h"
#include "metadata/ioparams.h"
#include "platform/numberformat.h"

#include "../lib/throwcount.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QDockWidget>
#include <QProcess>
#include <QPushButton>

namespace {

QString Exiftool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("exiftool"), args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString CopyToTemp(const QTemporaryDir& dir, const char* corpusName) {
    const QString target = dir.filePath(QLatin1String(corpusName));
    QFile::copy(apptest::CorpusFile(corpusName), target);
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return target;
}

QString PageFile(const TForm1& f) {
    QFile file(f.mapPagePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// (No raw string here: moc misreads the apostrophe in one.)
const char kAddressReply[] =
    "{\"place_id\":1,\"address\":{\"tourism\":\"Spire\",\"road\":\"O\'Connell Street\","
    "\"city\":\"Dublin\",\"postcode\":\"D01\",\"country\":\"Ireland\"}}";

} // namespace

class TestInfoPanel : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void photoWithPositionFillsThePanel() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kAddressReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString photo = apptest::CorpusFile("nokia_lumia800_gps_west_iptc_xmp.jpg");
        f.loadfiles({photo});

        // Against exiftool's reading of the same file.
        const double lat = Exiftool({"-n", "-s3", "-GPSLatitude", photo}).toDouble();
        const double lon = Exiftool({"-n", "-s3", "-GPSLongitude", photo}).toDouble();
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(lat));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(lon));
        QVERIFY(qAbs(f.plat->text().replace(QLatin1Char(','), QLatin1Char('.')).toDouble() - lat) < 1e-9);
        QCOMPARE(f.pkeywords->toPlainText(), Exiftool({"-s3", "-IPTC:Keywords", photo}));
        const QString original = Exiftool({"-s3", "-EXIF:DateTimeOriginal", photo});
        QCOMPARE(f.pdate->text(), photoinfo::DateText(photoinfo::PhotoMoment(original, photo), f.formats));
        QVERIFY(f.pdate->text().contains(QLatin1String("09:23:38")));
        QCOMPARE(f.pnote->toPlainText(), Exiftool({"-s3", "-EXIF:ImageDescription", photo}));
        QCOMPARE(f.curfilename->text(), QFileInfo(photo).fileName());

        // The place is asked in the background: meanwhile the fields stay empty
        // and say so, then the answer fills them.
        QVERIFY(f.pplace->text().isEmpty() && f.paddress->toPlainText().isEmpty() && f.pcountry->text().isEmpty());
        QCOMPARE(f.pplace->placeholderText(), QStringLiteral("Looking up\u2026"));
        QCOMPARE(f.pcountry->placeholderText(), QStringLiteral("Looking up\u2026"));
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        QCOMPARE(f.pplace->placeholderText(), QString());

        // Geocoded with the page's "." numbers; place, address and country from the reply.
        const auto requests = nominatim.requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].path, std::string("/reverse"));
        QCOMPARE(QString::fromStdString(requests[0].lat).toDouble(), lat);
        QCOMPARE(QString::fromStdString(requests[0].lon).toDouble(), lon);
        QCOMPARE(f.pplace->text(), QStringLiteral("Spire"));
        QCOMPARE(f.paddress->toPlainText(), QStringLiteral("O'Connell Street, Dublin, D01"));
        QCOMPARE(f.pcountry->text(), QStringLiteral("Ireland"));

        // The position page of both views is the file, with the position and zoom 14.
        const QString page = PageFile(f);
        QVERIFY(page.contains(QStringLiteral("var lat = %1;").arg(QString::fromStdString(requests[0].lat))));
        QVERIFY(page.contains(QStringLiteral("var long = %1;").arg(QString::fromStdString(requests[0].lon))));
        QVERIFY(page.contains(QStringLiteral("var currentzoom = 14;")));
        QVERIFY(page.contains(QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png")));
        QVERIFY(page.contains(QUrl::fromLocalFile(f.apppath + QStringLiteral("leaflet.js")).toString()));
        QCOMPARE(f.dzoom, QStringLiteral("14"));
        QVERIFY(answers.asked.isEmpty());
    }

    void xmpPlaceWinsWhenItHasAddressAndCountry_data() {
        QTest::addColumn<QStringList>("xmp");
        QTest::addColumn<QStringList>("shown"); // place, address, country
        QTest::newRow("all three, apostrophe reference")
            << QStringList{"-XMP-iptcCore:Location=Molly&#39;s corner",
                           "-XMP-iptcCore:CreatorAddress=1 Main St", "-XMP-iptcCore:CreatorCountry=Eire"}
            << QStringList{"Molly's corner", "1 Main St", "Eire"};
        QTest::newRow("no place: an empty place")
            << QStringList{"-XMP-iptcCore:CreatorAddress=1 Main St", "-XMP-iptcCore:CreatorCountry=Eire"}
            << QStringList{"", "1 Main St", "Eire"};
        QTest::newRow("country only: geocoded")
            << QStringList{"-XMP-iptcCore:Location=Somewhere", "-XMP-iptcCore:CreatorCountry=Eire"}
            << QStringList{"Spire", "O'Connell Street, Dublin, D01", "Ireland"};
    }

    void xmpPlaceWinsWhenItHasAddressAndCountry() {
        QFETCH(QStringList, xmp);
        QFETCH(QStringList, shown);
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "apple_iphone4_gps_MM.jpg");
        Exiftool(QStringList{"-q", "-overwrite_original"} + xmp + QStringList{photo});
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kAddressReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({photo});
        QTRY_COMPARE((QStringList{f.pplace->text(), f.paddress->toPlainText(), f.pcountry->text()}), shown);
        // The map follows the position all the same.
        QTRY_COMPARE(nominatim.requests().size(), size_t(1));
        QVERIFY(PageFile(f).contains(QStringLiteral("var currentzoom")));
    }

    void photoWithoutPositionShowsTheDefaultMap() {
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "olympus_pen_e-p3.jpg");
        Exiftool({"-q", "-overwrite_original", "-XMP-iptcCore:Location=Here",
                  "-XMP-iptcCore:CreatorAddress=1 Main St", "-XMP-iptcCore:CreatorCountry=Eire", photo});
        NominatimStandIn nominatim;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.plat->setText(QStringLiteral("1"));
        f.pplace->setText(QStringLiteral("old"));
        f.loadfiles({photo});
        QVERIFY(f.plat->text().isEmpty() && f.plong->text().isEmpty());
        QVERIFY(f.pplace->text().isEmpty() && f.paddress->toPlainText().isEmpty() &&
                f.pcountry->text().isEmpty());
        // The description as it stands, without its trailing blanks.
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("OLYMPUS DIGITAL CAMERA"));
        QVERIFY(nominatim.requests().empty());
        const QString page = PageFile(f);
        QVERIFY(page.contains(QStringLiteral("40.71427")) && page.contains(QStringLiteral("-74.00597")));
        QVERIFY(!page.contains(QStringLiteral("currentzoom")));
    }

    void gpsDirectoryWithoutAPositionShowsNone_data() {
        QTest::addColumn<QStringList>("gps");
        QTest::newRow("a version and a time stamp")
            << QStringList{"-GPSVersionID=2.2.0.0", "-GPSTimeStamp=10:20:30"};
        QTest::newRow("coordinates without references") << QStringList{"-GPS:GPSLatitude=10", "-GPS:GPSLongitude=20"};
        QTest::newRow("a latitude only") << QStringList{"-GPS:GPSLatitude=10", "-GPS:GPSLatitudeRef=N"};
    }

    // A GPS directory without a latitude and a longitude with their references
    // is no position: not 0/0 in the Gulf of Guinea, and nothing that "Update
    // Photo" would write back as 0/0.
    void gpsDirectoryWithoutAPositionShowsNone() {
        QFETCH(QStringList, gps);
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "olympus_pen_e-p3.jpg");
        Exiftool(QStringList{"-q", "-overwrite_original"} + gps + QStringList{photo});
        QFile file(photo);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kAddressReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;

        // Shown after a photo with a position: nothing of that one stays.
        f.loadfiles({apptest::CorpusFile("apple_iphone4_gps_MM.jpg"), photo});
        QTRY_COMPARE(f.filelistingModel->rowCount(), 2);
        QVERIFY(!f.plat->text().isEmpty());
        f.filelisting->selectionModel()->select(f.filelistingModel->index(1),
                                                QItemSelectionModel::ClearAndSelect);
        QCOMPARE(f.filename, photo);
        QVERIFY(f.plat->text().isEmpty() && f.plong->text().isEmpty());
        QVERIFY(f.pplace->text().isEmpty() && f.paddress->toPlainText().isEmpty() &&
                f.pcountry->text().isEmpty());
        // The first photo was shown too briefly for its place to be asked.
        QTest::qWait(500);
        QVERIFY(nominatim.requests().empty());
        // The default page: no marker, no zoom input.
        const QString page = PageFile(f);
        QVERIFY(page.contains(QStringLiteral("40.71427")));
        QVERIFY(!page.contains(QStringLiteral("currentzoom")));

        // "Update Photo" of the position alone finds nothing to write, says so,
        // and leaves the file alone.
        f.savegps->setChecked(true);
        f.savenotes->setChecked(false);
        f.savekeywords->setChecked(false);
        f.btnUpdatePhoto->click();
        QVERIFY(!f.updating());
        QCOMPARE(answers.asked.size(), qsizetype(1));
        QVERIFY2(answers.asked[0].startsWith(QStringLiteral("Nothing to write")), qPrintable(answers.asked[0]));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }

    void zeroDateShowsTheFileTimeWithoutAnError() {
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "apple_iphone4_gps_MM.jpg");
        Exiftool({"-q", "-overwrite_original", "-EXIF:DateTimeOriginal#=0000:00:00 00:00:00",
                  "-EXIF:CreateDate#=0000:00:00 00:00:00", "-EXIF:ModifyDate#=0000:00:00 00:00:00",
                  "-IPTC:Keywords=k1", photo});
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({photo});
        QVERIFY(answers.asked.isEmpty());
        QCOMPARE(f.pdate->text(), photoinfo::DateText(photoinfo::PhotoMoment(QString(), photo), f.formats));
        QCOMPARE(f.pkeywords->toPlainText(), QStringLiteral("k1"));
        QVERIFY(!f.plat->text().isEmpty());
    }

    // "Taken On" and the export's date column: the first of the three EXIF
    // dates that is a date, else the file's modification time.
    void takenOnOrder_data() {
        QTest::addColumn<QString>("original");  // DateTimeOriginal
        QTest::addColumn<QString>("digitized"); // DateTimeDigitized
        QTest::addColumn<QString>("changed");   // IFD0 DateTime
        QTest::addColumn<QString>("expected");  // "yyyy:MM:dd HH:mm:ss", or "file"
        const QString a = "2001:02:03 04:05:06", b = "2002:03:04 05:06:07", c = "2003:04:05 06:07:08";
        const QString zeros = "0000:00:00 00:00:00", blank = "    :  :     :  :  ";
        QTest::newRow("all three") << a << b << c << a;
        QTest::newRow("no digitized date") << a << "" << c << a;
        QTest::newRow("no original") << "" << b << c << b;
        QTest::newRow("zero original") << zeros << b << c << b;
        QTest::newRow("IFD0 date only") << "" << "" << c << c;
        QTest::newRow("blank original, month 13 digitized") << blank << "2019:13:01 00:00:00" << c << c;
        QTest::newRow("none") << "" << "" << "" << "file";
        QTest::newRow("all zero") << zeros << zeros << zeros << "file";
    }

    void takenOnOrder() {
        QFETCH(QString, original);
        QFETCH(QString, digitized);
        QFETCH(QString, changed);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("photo.jpg"));
        const QDateTime modified(QDate(2011, 3, 5), QTime(7, 8, 9));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            QVERIFY(f.flush());
            QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
        }
        TIOParams params;
        params.setEXIF_DateTimeOriginal(original.toStdString());
        params.setEXIF_DateTimeDigitized(digitized.toStdString());
        params.setEXIF_DateTime(changed.toStdString());
        const QDateTime want =
            expected == "file" ? modified : QDateTime::fromString(expected, QStringLiteral("yyyy:MM:dd HH:mm:ss"));
        QCOMPARE(photoinfo::TakenOn(params, file), want);
    }

    // A photo whose camera stored the shutter time but no digitizing time shows
    // the shutter time, not the file's date.
    void takenOnShowsTheShutterTimeWithoutADigitizingTime() {
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "apple_iphone4_gps_MM.jpg");
        Exiftool({"-q", "-overwrite_original", "-EXIF:CreateDate=", "-EXIF:DateTimeOriginal=2015:06:07 18:09:10",
                  "-EXIF:ModifyDate=2020:01:01 00:00:00", photo});
        QVERIFY(Exiftool({"-s3", "-EXIF:CreateDate", photo}).isEmpty());
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({photo});
        QCOMPARE(f.pdate->text(),
                 photoinfo::DateText(QDateTime(QDate(2015, 6, 7), QTime(18, 9, 10)), f.formats));
    }

    void zeroFilledCommentsShowEmptyNotes() {
        apptest::Answers answers;
        // Both cameras store a UserComment of 264 zero bytes.
        for (const char* name : {"canon_eos20d.jpg", "canon_sx60hs_iptc_xmp.jpg"}) {
            TAppWindows w = apptest::StartProgram();
            TForm1& f = *w.form1;
            f.pnote->setPlainText(QStringLiteral("previous"));
            f.loadfiles({apptest::CorpusFile(name)});
            QCOMPARE(f.filename, apptest::CorpusFile(name));
            QCOMPARE(f.pnote->toPlainText(), QString());
        }
    }

    void notesText_data() {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("shown");
        QTest::newRow("comment ends at its NUL")
            << QByteArray() << QString::fromUtf16(u"K\u00f6ln  \0left over") << QStringLiteral("K\u00f6ln");
        QTest::newRow("zero-filled description gives way to the comment")
            << QByteArray(40, '\0') << QStringLiteral("comment") << QStringLiteral("comment");
        QTest::newRow("description before its NUL")
            << QByteArray("  two words \0\0\0", 15) << QStringLiteral("comment") << QStringLiteral("  two words");
        QTest::newRow("binary comment: no control characters")
            << QByteArray() << QString::fromUtf16(u"a\x01\x1b[2Jb\tc\r\nd\x7f\x85" u"e\x08")
            << QStringLiteral("ab\tc\r\nde");
        QTest::newRow("trailing line breaks and blanks") << QByteArray("line\n \n  ") << QString()
                                                         << QStringLiteral("line");
    }

    void notesText() {
        QFETCH(QByteArray, description);
        QFETCH(QString, comment);
        QFETCH(QString, shown);
        TIOParams params;
        params.setEXIF_ImageDescription(description.toStdString());
        params.setEXIF_UserComment(comment.toStdU16String());
        QCOMPARE(photoinfo::NotesText(params), shown);
    }

    // An ordinary photo, read as the preview reads it, fills the panel without
    // a C++ exception: most photos hold no XMP place, and that is no error.
    void anOrdinaryPhotoFillsThePanelWithoutAnException() {
        if (!throwcount::Available()) QSKIP("exceptions cannot be counted on this system");
        int read = 0;
        for (const QString& name : apptest::CorpusNames()) {
            if (name.startsWith(QLatin1String("broken_")) || name.startsWith(QLatin1String("odd_"))) continue;
            const QString path = apptest::CorpusDir() + QLatin1Char('/') + name;
            const throwcount::Since since;
            TImageIO io;
            io.Params().setWidth(800);
            io.Params().setHeight(600);
            io.Params().setJPEG_Scale(ioJPEG_AUTOCALC);
            QVERIFY2(io.LoadFromFileJpeg(path.toStdU16String()), qPrintable(name));
            photoinfo::ReadPanelValues(io.Params());
            photoinfo::TakenOn(io.Params(), path);
            QVERIFY2(since.Count() == 0, qPrintable(name));
            ++read;
        }
        QVERIFY(read > 0);
    }

    // Each way the user changes a field marks that field as edited, on screen
    // too, and a position edit means the place shown is no longer its place. A
    // field typed back to what was loaded is edited all the same (that is how
    // the shown photo's value goes to the others), but for keywords, which
    // count by what they add and take out; what the window itself puts into
    // the fields is no edit, and loading a photo forgets every edit.
    void everyWayOfEditingMarksItsField_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QList<bool>>("edited"); // position, notes, keywords, place, address, country
        const QList<bool> none{false, false, false, false, false, false};
        const auto only = [&](int i) {
            QList<bool> e = none;
            e[i] = true;
            return e;
        };
        QTest::newRow("typed latitude") << "latitude" << only(0);
        QTest::newRow("typed longitude") << "longitude" << only(0);
        QTest::newRow("typed notes") << "notes" << only(1);
        QTest::newRow("typed keywords") << "keywords" << only(2);
        QTest::newRow("typed place") << "place" << only(3);
        QTest::newRow("typed address") << "address" << only(4);
        QTest::newRow("typed country") << "country" << only(5);
        QTest::newRow("Clear Notes") << "clear notes" << only(1);
        QTest::newRow("search hit") << "search" << only(0);
        QTest::newRow("marker moved on the map") << "marker moved" << only(0);
        QTest::newRow("Update Map") << "update map" << only(0);
        QTest::newRow("marker read back where it is") << "marker unmoved" << none;
        QTest::newRow("position put there by code") << "set by code" << none;
        QTest::newRow("latitude typed as the same number") << "same latitude" << only(0);
        QTest::newRow("notes typed and typed back") << "notes back" << only(1);
        QTest::newRow("notes given a trailing blank") << "notes blank" << only(1);
        QTest::newRow("place typed as it was") << "place again" << only(3);
        QTest::newRow("keywords typed and typed back") << "keywords back" << none;
        QTest::newRow("keywords spaced otherwise") << "keywords spaced" << none;
    }

    void everyWayOfEditingMarksItsField() {
        QFETCH(QString, edit);
        QFETCH(QList<bool>, edited);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kAddressReply);
        nominatim.setSearchReply(R"([{"lat":"1.5","lon":"2.5","display_name":"Somewhere"}])");
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({apptest::CorpusFile("nokia_lumia800_gps_west_iptc_xmp.jpg"),
                     apptest::CorpusFile("apple_iphone4_gps_MM.jpg")});
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        QVERIFY(f.placeForPosition);
        QVERIFY(!f.gpsEdited && !f.notesEdited && !f.keywordsEdited);
        QVERIFY(!f.pkeywords->toPlainText().isEmpty());

        const QString lat = f.plat->text(), lon = f.plong->text();
        if (edit == "latitude") apptest::Type(f.plat, "12.5");
        if (edit == "longitude") apptest::Type(f.plong, "-3.25");
        if (edit == "notes") QTest::keyClicks(f.pnote, "more");
        if (edit == "keywords") QTest::keyClicks(f.pkeywords, ", more");
        if (edit == "place") apptest::Type(f.pplace, "My spot");
        if (edit == "address") QTest::keyClicks(f.paddress, "more");
        if (edit == "country") apptest::Type(f.pcountry, "Elsewhere");
        if (edit == "place again") apptest::Type(f.pplace, f.pplace->text());
        if (edit == "clear notes") f.sButton1->click();
        if (edit == "search") {
            f.searchaddress->setText("Somewhere");
            f.btnSearch->click();
            QTRY_COMPARE(f.plat->text(), QStringLiteral("1.5"));
        }
        if (edit == "marker moved")
            f.mapviewerCommandStateChange({{"nowlat", "1.25"}, {"nowlong", "2.75"}, {"dzoom", "14"}});
        if (edit == "update map") f.btnUpdateMap->click();
        if (edit == "marker unmoved")
            f.mapviewerCommandStateChange({{"nowlat", lat}, {"nowlong", lon}, {"dzoom", "14"}});
        if (edit == "set by code") f.plat->setText("7.5");
        if (edit == "same latitude") apptest::Type(f.plat, lat + (lat.contains('.') ? "00" : ".00"));
        for (QPlainTextEdit* field : {f.pnote, f.pkeywords}) {
            if (edit != (field == f.pnote ? "notes back" : "keywords back")) continue;
            field->moveCursor(QTextCursor::End);
            QTest::keyClicks(field, ", x");
            QVERIFY(f.notesEdited || f.keywordsEdited);
            for (int i = 0; i < 3; ++i) QTest::keyClick(field, Qt::Key_Backspace);
        }
        if (edit == "notes blank") {
            f.pnote->moveCursor(QTextCursor::End);
            QTest::keyClicks(f.pnote, " ");
        }
        if (edit == "keywords spaced") f.pkeywords->setPlainText(f.pkeywords->toPlainText().replace(", ", " ,\n"));
        const auto flags = [&f] {
            return QList<bool>{f.gpsEdited,   f.notesEdited,   f.keywordsEdited,
                               f.placeEdited, f.addressEdited, f.countryEdited};
        };
        QCOMPARE(flags(), edited);
        if (edited[0] && edit != "search") QVERIFY(!f.placeForPosition);
        // A position typed is looked up, the same number too.
        if (edit == "same latitude") QTRY_VERIFY(f.placeForPosition);
        if (!edited[0]) QVERIFY(f.placeForPosition);

        // The marks: a dot before each edited field's caption, in bold.
        auto caption = [&](const char* name) { return f.findChild<QLabel*>(QLatin1String(name)); };
        for (const char* name : {"latCaption", "longCaption"}) {
            QCOMPARE(caption(name)->text().startsWith(QStringLiteral("\u2022 ")), edited[0]);
            QCOMPARE(caption(name)->font().bold(), edited[0]);
        }
        QCOMPARE(f.LMDDockPanel3->windowTitle(),
                 edited[1] ? QStringLiteral("\u2022 Photo's Notes (edited)") : QStringLiteral("Photo's Notes"));
        QCOMPARE(f.LMDDockPanel1->windowTitle(), edited[2] ? QStringLiteral("\u2022 Photo's Keywords (edited)")
                                                           : QStringLiteral("Photo's Keywords"));
        // A place field typed in is marked by itself; all three are when they
        // hold the place looked up for an edited position.
        QTRY_VERIFY(!f.updateRequest().lookingUpPlace);
        const char* placeCaptions[] = {"placeCaption", "addressCaption", "countryCaption"};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(caption(placeCaptions[i])->text().startsWith(QStringLiteral("\u2022 ")),
                     edited[3 + i] || (edited[0] && f.placeForPosition));
        // The line by the button says what the click would write.
        QCOMPARE(f.willWrite->text(), f.updateRequest().WillWriteText());

        // Shown again, the photo keeps what the user did; another photo forgets it.
        f.showphoto(0);
        QCOMPARE(flags(), edited);
        f.showphoto(1);
        QCOMPARE(flags(), (QList<bool>{false, false, false, false, false, false}));
        QVERIFY(!f.placeForPosition);
        // Nothing typed for the other photo stays in its fields: they wait
        // for this photo's place.
        QVERIFY(f.pplace->text().isEmpty() && f.paddress->toPlainText().isEmpty() && f.pcountry->text().isEmpty());
        QTRY_COMPARE(f.pplace->text(), QStringLiteral("Spire"));
        QCOMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        QCOMPARE(caption("latCaption")->text(), QStringLiteral("Latitude"));
        QCOMPARE(f.LMDDockPanel3->windowTitle(), QStringLiteral("Photo's Notes"));
    }

    // The line by "Update Photo" follows every edit, tick and selection: what
    // goes into how many photos; with nothing to write, it says so.
    void theClicksWritingIsSaidBeforeTheClick() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({apptest::CorpusFile("olympus_pen_e-p3.jpg"), apptest::CorpusFile("canon_eos20d.jpg"),
                     apptest::CorpusFile("apple_iphone4_gps_MM.jpg")});
        QCOMPARE(f.willWrite->text(), QStringLiteral("Nothing to write"));
        QTest::keyClicks(f.pnote, " and more");
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: notes \u2192 1 photo"));
        f.SelectAll1Click();
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: notes \u2192 3 photos"));
        f.filelisting->selectionModel()->select(f.filelistingModel->index(2), QItemSelectionModel::Deselect);
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: notes \u2192 2 photos"));
        QTest::keyClicks(f.pkeywords, "new keyword");
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: notes, keywords \u2192 2 photos"));
        f.savenotes->setChecked(false);
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: keywords \u2192 2 photos"));
        f.pkeywords->clear();
        QCOMPARE(f.willWrite->text(), QStringLiteral("Nothing to write"));
        // No file is opened for it, and no error is shown.
        f.btnUpdatePhoto->click();
        QVERIFY(!f.updating());
        QCOMPARE(answers.asked.size(), qsizetype(1));
        QVERIFY2(answers.asked[0].startsWith(QStringLiteral("Nothing to write")), qPrintable(answers.asked[0]));
    }

    // What a text field gives back of a text put into it, as the panel counts
    // on it: the field itself is the judge.
    void fieldText_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("two words, and more");
        QTest::newRow("line ends of every kind")
            << QString::fromUtf16(u"a\r\nb\rc\nd\u2028e\u2029f\r\r\ng\n\r");
        QTest::newRow("blanks of every kind") << QString::fromUtf16(u"a\u00a0b\tc \u2002d\u3000e");
        QTest::newRow("controls") << QString::fromUtf16(u"a\x01b\x0bc\x0cd\u0085e\x7f");
    }

    void fieldText() {
        QFETCH(QString, text);
        QPlainTextEdit field;
        field.setPlainText(text);
        QCOMPARE(photoinfo::FieldText(text), field.toPlainText());
    }

    // Notes and keywords that the field cannot hold as they are (carriage
    // returns, as a Windows program writes them) are not edited by showing them.
    void aPhotosLineEndsAreNoEdit() {
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "olympus_pen_e-p3.jpg");
        Exiftool({"-q", "-overwrite_original", "-EXIF:ImageDescription=first line\r\nsecond line\rthird",
                  "-IPTC:Keywords=two\r\nlines", "-IPTC:Keywords=plain", photo});
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({photo});
        QCOMPARE(f.pnote->toPlainText(), QStringLiteral("first line\nsecond line\nthird"));
        QVERIFY(!f.notesEdited && !f.keywordsEdited);
        QVERIFY(f.updateRequest().NothingToWrite());
        // Typed on, the keyword that held the line break stays one keyword.
        f.pkeywords->moveCursor(QTextCursor::End);
        f.pkeywords->insertPlainText(QStringLiteral(", new"));
        QCOMPARE(f.updateRequest().keywordsAdded, QStringList{"new"});
        QVERIFY(f.updateRequest().keywordsRemoved.isEmpty());
    }

    // What the keyword field's text means against the list it was loaded
    // with: the keywords added and those removed.
    void keywordEdits_data() {
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("removed");
        const QStringList smith = {"Smith, John", "Paris"};
        QTest::newRow("as loaded, a keyword with a comma") << smith << "Smith, John, Paris" << QStringList() << QStringList();
        QTest::newRow("spaced and broken otherwise") << smith << " Smith ,John\nParis ,, " << QStringList() << QStringList();
        QTest::newRow("one appended") << smith << "Smith, John, Paris, NEWKW" << QStringList{"NEWKW"} << QStringList();
        QTest::newRow("one put first") << smith << "NEWKW, Smith, John, Paris" << QStringList{"NEWKW"} << QStringList();
        QTest::newRow("the comma keyword removed") << smith << "Paris" << QStringList() << QStringList{"Smith, John"};
        QTest::newRow("the comma keyword changed")
            << smith << "Smith, Jon, Paris" << QStringList{"Smith", "Jon"} << QStringList{"Smith, John"};
        QTest::newRow("the comma keyword's pieces apart") << smith << "Smith, Paris, John"
                                                          << QStringList{"Smith", "John"} << QStringList{"Smith, John"};
        QTest::newRow("a comma typed makes two") << QStringList() << "Smith, John" << QStringList{"Smith", "John"}
                                                 << QStringList();
        QTest::newRow("every one removed") << smith << "  " << QStringList() << smith;
        QTest::newRow("added twice, listed once") << QStringList{"a"} << "a, b, b, c, b" << QStringList{"b", "c"}
                                                  << QStringList();
        QTest::newRow("held twice, shown once") << QStringList{"x", "x", "y"} << "x, y" << QStringList() << QStringList();
        QTest::newRow("a comma keyword and its pieces")
            << QStringList{"a, b", "a", "b"} << "a, b, a, b" << QStringList() << QStringList();
        QTest::newRow("stored without the blank") << QStringList{"a,b", "c"} << "a,b, c" << QStringList() << QStringList();
        QTest::newRow("stored with blanks around") << QStringList{" spaced ", "x"} << " spaced , x, y"
                                                   << QStringList{"y"} << QStringList();
        QTest::newRow("a blank one is never removed") << QStringList{"", "a"} << ", a, b" << QStringList{"b"}
                                                      << QStringList();
        QTest::newRow("a line break and a no-break space within")
            << QStringList{QString::fromUtf16(u"two\u2028lines"), QString::fromUtf16(u"no\u00a0break")}
            << QString::fromUtf16(u"two\nlines, no break, new") << QStringList{"new"} << QStringList();
        const QString longOne = QStringLiteral("a,").repeated(100) + QStringLiteral("b");
        QTest::newRow("a keyword of 101 pieces, as loaded") << QStringList{longOne, "c"} << longOne + ", c"
                                                           << QStringList() << QStringList();
        QTest::newRow("letters beyond ASCII") << QStringList{QString::fromUtf8("Köln, Dom")}
                                              << QString::fromUtf8("Köln, Dom, 日本") << QStringList{QString::fromUtf8("日本")}
                                              << QStringList();
    }

    void keywordEdits() {
        QFETCH(QStringList, loaded);
        QFETCH(QString, text);
        QFETCH(QStringList, added);
        QFETCH(QStringList, removed);
        const photoinfo::TKeywordEdits edits = photoinfo::KeywordEdits(loaded, text);
        QCOMPARE(edits.added, added);
        QCOMPARE(edits.removed, removed);
        // The list as the panel loaded it, in the field, is no edit.
        QPlainTextEdit field;
        field.setPlainText(loaded.join(", "));
        QVERIFY(photoinfo::KeywordEdits(loaded, field.toPlainText()).isEmpty());
    }

    // A photo's own place texts are shown plain and bounded, however long or
    // odd; the map and its lookup are not held up by them.
    void aPhotosOwnPlaceIsShownPlainAndBounded() {
        QTemporaryDir dir;
        const QString photo = CopyToTemp(dir, "apple_iphone4_gps_MM.jpg");
        const QString place = QString(4000, QLatin1Char('p')), country = QString::fromUtf8("Ire\u0085la\u202End");
        const QString address = QStringLiteral("1 Main St\nDublin ") + QString(3000, QLatin1Char('a'));
        Exiftool({"-q", "-overwrite_original", "-XMP-iptcCore:Location=" + place,
                  "-XMP-iptcCore:CreatorAddress=" + address, "-XMP-iptcCore:CreatorCountry=" + country, photo});
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({photo});
        QVERIFY(f.pplace->text().startsWith(QString(200, QLatin1Char('p'))));
        QCOMPARE(f.pplace->text(), QString(geo::kMaxPlaceChars, QLatin1Char('p')));
        QVERIFY(f.paddress->toPlainText().startsWith(QStringLiteral("1 Main St Dublin aaa")));
        QCOMPARE(f.paddress->toPlainText().size(), qsizetype(geo::kMaxAddressChars));
        QCOMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        QVERIFY(answers.asked.isEmpty());
    }

    // A place, address or country typed in stays as typed: the lookup for a
    // new position fills only the fields the user left alone.
    void aLookupFillsOnlyTheFieldsNotTypedIn() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kAddressReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({apptest::CorpusFile("nokia_lumia800_gps_west_iptc_xmp.jpg")});
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        apptest::Type(f.pplace, QStringLiteral("My own spot"));
        apptest::Type(f.plat, QStringLiteral("53.5"));
        // The typed place stays while the others wait for the new position's place.
        QCOMPARE(f.pplace->text(), QStringLiteral("My own spot"));
        QVERIFY(f.pcountry->text().isEmpty());
        QCOMPARE(f.pplace->placeholderText(), QString());
        QCOMPARE(f.pcountry->placeholderText(), QStringLiteral("Looking up\u2026"));
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Ireland"));
        QCOMPARE(f.pplace->text(), QStringLiteral("My own spot"));
        QCOMPARE(f.paddress->toPlainText(), QStringLiteral("O'Connell Street, Dublin, D01"));
        QVERIFY(f.placeEdited && !f.addressEdited && !f.countryEdited && f.placeForPosition);
        QCOMPARE(f.updateRequest().place, QStringLiteral("My own spot"));
        QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: position, place \u2192 1 photo"));
        // "Update Map" asks again: still only the others are filled.
        f.btnUpdateMap->click();
        QTRY_VERIFY(f.placeForPosition);
        QCOMPARE(f.pplace->text(), QStringLiteral("My own spot"));
    }

    // A latitude or longitude that cannot be written is marked as wrong as it
    // is typed, is not looked up, and "Will write" and the click say what is
    // wrong and what it should be.
    void aCoordinateThatCannotBeWrittenIsMarkedAtOnce_data() {
        QTest::addColumn<char>("decimal");
        QTest::addColumn<QString>("latitude");
        QTest::addColumn<QString>("longitude");
        QTest::addColumn<QString>("problem"); // empty: none
        QTest::newRow("a point under a decimal comma")
            << ',' << "40.5" << "-3,25"
            << "The latitude \"40.5\" cannot be read in your number format: write it as 40,5.";
        QTest::newRow("a comma under a decimal point")
            << '.' << "40.5" << "-3,25"
            << "The longitude \"-3,25\" cannot be read in your number format: write it as -3.25.";
        QTest::newRow("beyond the pole") << '.' << "95" << "10" << "The latitude 95 is outside the range -90 to 90.";
        QTest::newRow("beyond the date line")
            << ',' << "10" << "-180,5" << "The longitude -180,5 is outside the range -180 to 180.";
        QTest::newRow("no number") << '.' << "north" << "10"
                                   << "The latitude \"north\" is not a number: write it in decimal degrees, as 48.8584.";
        QTest::newRow("in range, in the user's form") << ',' << "40,5" << "-3,25" << "";
    }

    void aCoordinateThatCannotBeWrittenIsMarkedAtOnce() {
        QFETCH(char, decimal);
        QFETCH(QString, latitude);
        QFETCH(QString, longitude);
        QFETCH(QString, problem);
        platform::ScopedNumberFormat format({decimal, decimal == ',' ? '.' : ','});
        NominatimStandIn nominatim;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const QString photo = apptest::CorpusFile("olympus_pen_e-p3.jpg");
        const QByteArray before = [&] {
            QFile file(photo);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        f.loadfiles({photo});
        apptest::Type(f.plat, latitude);
        apptest::Type(f.plong, longitude);
        const bool latWrong = problem.startsWith("The latitude"), lonWrong = problem.startsWith("The longitude");
        QCOMPARE(f.plat->property("wrong").toBool(), latWrong);
        QCOMPARE(f.plong->property("wrong").toBool(), lonWrong);
        QCOMPARE((latWrong ? f.plat : f.plong)->toolTip(), problem);
        QVERIFY(f.gpsEdited);
        if (problem.isEmpty()) {
            QCOMPARE(f.willWrite->text(), QStringLiteral("Will write: position, place \u2192 1 photo"));
            QTRY_COMPARE(nominatim.requests().size(), size_t(1));
            return;
        }
        QCOMPARE(f.willWrite->text(), problem);
        QCOMPARE(f.pplace->placeholderText(), QString());
        // Nothing is looked up, now or once the typing has paused.
        QTest::qWait(2 * PlaceLookup::kSettleMs + 600);
        QVERIFY(nominatim.requests().empty());
        // The click names the field and its form, and writes nothing.
        f.btnUpdatePhoto->click();
        QVERIFY(!f.updating());
        QCOMPARE(answers.asked, QStringList{problem});
        QFile file(photo);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == before);
        // Put right, the mark goes.
        apptest::Type(latWrong ? f.plat : f.plong, QStringLiteral("10"));
        QVERIFY(!f.plat->property("wrong").toBool() && !f.plong->property("wrong").toBool());
        QVERIFY(f.plat->toolTip().isEmpty());
    }

    void clearNotesAndClearList() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.loadfiles({apptest::CorpusFile("olympus_pen_e-p3.jpg")});
        QVERIFY(!f.pnote->toPlainText().isEmpty());
        f.sButton1->click();
        QVERIFY(f.pnote->toPlainText().isEmpty());
        QCOMPARE(f.filename, apptest::CorpusFile("olympus_pen_e-p3.jpg"));
    }
};

VELLIMAP_APP_TEST_MAIN(TestInfoPanel)
#include "tst_infopanel.moc"
