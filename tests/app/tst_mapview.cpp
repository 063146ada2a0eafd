// The map views and the position fields: reading the marker back from the page,
// links sent to the system's browser, "Update Map", "Show in Google Maps", the
// map window and the address search.
#include "apptest.h"
#include "nominatimstandin.h"

#include "app/bigmap.h"
#include "app/mapreadback.h"
#include "app/photoinfo.h"
#include "app/photolistmodel.h"
#include "app/photolistview.h"
#include "platform/numberformat.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>

namespace {

const char kReply[] = "{\"address\":{\"tourism\":\"Eiffel Tower\",\"road\":\"Avenue Anatole France\","
                      "\"city\":\"Paris\",\"postcode\":\"75007\",\"country\":\"France\"}}";

// Waits until the view shows a page whose Leaflet map is drawn; with marker,
// the position page (the default page has no marker at first).
void WaitForMap(QWebEngineView* view, bool marker = false) {
    // Answers may come after the wait has ended: they write to shared state.
    auto ready = std::make_shared<bool>(false);
    const QString test = QStringLiteral("typeof map !== 'undefined' && map !== undefined && !!map._loaded") +
                         (marker ? QStringLiteral(" && typeof marker !== 'undefined' && marker !== undefined")
                                 : QStringLiteral(" && document.getElementById('dzoom') === null"));
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 view->page()->runJavaScript(
                                     test, [ready](const QVariant& v) { *ready = v.toBool(); });
                                 return *ready;
                             }()),
                             15000);
    if (!*ready)
        qWarning() << "map not ready:" << view->url() << view->page()->isLoading()
                   << view->page()->lifecycleState() << view->page()->renderProcessPid();
}

void RunScript(QWebEngineView* view, const QString& script) {
    auto done = std::make_shared<bool>(false);
    view->page()->runJavaScript(script, [done](const QVariant&) { *done = true; });
    QTRY_VERIFY(*done);
}

QString PageText(const TForm1& f) {
    QFile file(f.mapPagePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList PlaceFields(const TForm1& f) {
    return {f.pplace->text(), f.paddress->toPlainText(), f.pcountry->text()};
}

QVariant Evaluate(QWebEngineView* view, const QString& script) {
    auto result = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    view->page()->runJavaScript(script, [result, done](const QVariant& v) {
        *result = v;
        *done = true;
    });
    if (!QTest::qWaitFor([&] { return *done; }, 10000)) qWarning() << "no answer from the page to" << script;
    return *result;
}

QString Exiftool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("exiftool"), args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A photo with its position as exiftool reads it, and as the panel shows it.
struct Photo {
    QString path;
    double lat = 0;
    double lon = 0;
    explicit Photo(const char* name) : path(apptest::CorpusFile(name)) {
        lat = Exiftool({"-n", "-s3", "-GPSLatitude", path}).toDouble();
        lon = Exiftool({"-n", "-s3", "-GPSLongitude", path}).toDouble();
    }
};

// Until the panel's lookup has been answered: the place fields no longer say
// "Looking up…".
void WaitForAnswer(TForm1& f, int timeoutMs = 10000) {
    QTRY_VERIFY_WITH_TIMEOUT(f.pplace->placeholderText().isEmpty(), timeoutMs);
}

// A position typed and shown as the user shows it ("Update Map"): its page,
// with the marker, and its place once the lookup has answered.
void ShowTypedPosition(TForm1& f, const QString& lat, const QString& lon) {
    f.plat->setText(lat);
    f.plong->setText(lon);
    f.btnUpdateMap->click();
    QTRY_VERIFY_WITH_TIMEOUT(!f.pcountry->text().isEmpty(), 10000);
    WaitForMap(f.mapviewer, true);
}

// Names the position it was asked for, so that each answer shows whose it is.
const char kNamingReply[] = "{\"address\":{\"road\":\"Road {lat}\",\"country\":\"Country {lon}\"}}";

QStringList PlaceOf(const std::string& lat, const std::string& lon) {
    const QString road = QStringLiteral("Road ") + QString::fromStdString(lat);
    return {road, road, QStringLiteral("Country ") + QString::fromStdString(lon)};
}

// The program against the naming stand-in, which answers reply after delayMs.
struct ServedProgram {
    explicit ServedProgram(const char* reply, int delayMs = 0) {
        nominatim.setReverseReply(reply);
        nominatim.setReverseDelay(delayMs);
    }
    NominatimStandIn nominatim;
    apptest::Answers answers;
    TAppWindows w = apptest::StartProgram();
    TForm1& f = *w.form1;
};

// The read-back polls often during these tests, so that a loop would show at once.
struct FastReadBack {
    FastReadBack() { MapReadBack::SetDefaultInterval(50); }
    ~FastReadBack() { MapReadBack::SetDefaultInterval(250); }
};

// The program against a naming service that answers as slowly as the public one
// often does, with the map page read back often.
struct SlowService {
    explicit SlowService(const char* reply) {
        nominatim.setReverseReply(reply);
        nominatim.setReverseDelay(700);
    }
    FastReadBack fast;
    NominatimStandIn nominatim;
    apptest::Answers answers;
    TAppWindows w = apptest::StartProgram();
    TForm1& f = *w.form1;
};

void ClickRow(TForm1& f, int row) {
    const QModelIndex index = f.filelistingModel->index(row);
    f.filelisting->scrollTo(index);
    QTest::mouseClick(f.filelisting->viewport(), Qt::LeftButton, {}, f.filelisting->visualRect(index).center());
}

// Page texts of 17 and 16 significant digits.
const char kDraggedLat[] = "48.858370099999995";
const char kDraggedLon[] = "2.294481000000001";

void Drag(QWebEngineView* view) {
    RunScript(view, QStringLiteral("marker.setLatLng([%1, %2]); marker.fire('dragend');")
                        .arg(QLatin1String(kDraggedLat), QLatin1String(kDraggedLon)));
}

// What a message box shows when it is shown for real (no test hook answers
// it): it is read and closed as soon as it is up.
struct ShownBox {
    int count = 0;
    Qt::TextFormat format = Qt::AutoText;
    Qt::TextFormat labelFormat = Qt::AutoText;
    QString text;
};

ShownBox ReadBoxesShownBy(const std::function<void()>& action) {
    ShownBox seen;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        ++seen.count;
        seen.format = box->textFormat();
        seen.text = box->text();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            seen.labelFormat = label->textFormat();
        box->done(QMessageBox::No);
    });
    watch.start();
    action();
    // A box that answers a request comes once the answer is in.
    (void)QTest::qWaitFor([&] { return seen.count > 0; }, 5000);
    return seen;
}

// The most memory this process has held so far, in bytes.
qint64 PeakMemory() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

} // namespace

class TestMapView : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void draggedMarkerIsReadBackAndGeocoded() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.plat->setText(QStringLiteral("48.8584"));
        f.plong->setText(QStringLiteral("2.2945"));
        f.btnUpdateMap->click();
        QTRY_COMPARE(PlaceFields(f),
                     (QStringList{"Eiffel Tower", "Avenue Anatole France, Paris, 75007", "France"}));
        QCOMPARE(nominatim.requests().size(), size_t(1));
        WaitForMap(f.mapviewer, true);

        // What a drag of the marker does on the page.
        RunScript(f.mapviewer, QStringLiteral("marker.setLatLng([48.858370099999, 2.2944810000001]);"
                                              "marker.fire('dragend');"));
        QTRY_COMPARE_WITH_TIMEOUT(f.plat->text(), photoinfo::CoordinateText(48.858370099999), 5000);
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(2.2944810000001));
        QTRY_COMPARE(nominatim.requests().size(), size_t(2));
        const auto requests = nominatim.requests();
        QCOMPARE(requests[1].lat, std::string("48.858370099999"));
        QCOMPARE(requests[1].lon, std::string("2.2944810000001"));
        QTRY_COMPARE(f.dzoom, QStringLiteral("14"));

        // The new page starts with empty inputs: nothing more is asked.
        WaitForMap(f.mapviewer, true);
        QTest::qWait(600);
        QCOMPARE(nominatim.requests().size(), size_t(2));
        QVERIFY(answers.asked.isEmpty());
    }

    void oneDragGivesOneRequestAndTheNewPage_data() {
        QTest::addColumn<char>("decimal");
        QTest::newRow("decimal point") << '.';
        QTest::newRow("decimal comma") << ',';
    }

    // The service answers as slowly as the public one often does, and the page
    // writes more digits than the fields show.
    void oneDragGivesOneRequestAndTheNewPage() {
        QFETCH(char, decimal);
        platform::ScopedNumberFormat format({decimal, decimal == ',' ? '.' : ','});
        SlowService slow(kNamingReply);
        NominatimStandIn& nominatim = slow.nominatim;
        TForm1& f = slow.f;
        const Photo dublin("nokia_lumia800_gps_west_iptc_xmp.jpg"), rome("apple_iphone4_gps_MM.jpg");
        f.loadfiles({dublin.path, rome.path});
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(dublin.lat));
        WaitForMap(f.mapviewer, true);
        QTRY_COMPARE(PlaceFields(f).last().isEmpty(), false);
        QCOMPARE(nominatim.requests().size(), size_t(1));
        const QUrl before = f.mapviewer->url();

        Drag(f.mapviewer);
        QTRY_COMPARE_WITH_TIMEOUT(PlaceFields(f), PlaceOf(kDraggedLat, kDraggedLon), 10000);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(QByteArray(kDraggedLat).toDouble()));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(QByteArray(kDraggedLon).toDouble()));
        QVERIFY(f.plat->text().contains(QLatin1Char(decimal)));
        auto requests = nominatim.requests();
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[1].lat, std::string(kDraggedLat));
        QCOMPARE(requests[1].lon, std::string(kDraggedLon));

        // The map shows the new page: loaded, marker at the dragged position,
        // nothing in its inputs yet.
        QTRY_VERIFY(f.mapviewer->url() != before);
        WaitForMap(f.mapviewer, true);
        QCOMPARE(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lat")).toDouble(),
                 QByteArray(kDraggedLat).toDouble());
        QCOMPARE(Evaluate(f.mapviewer, QStringLiteral("document.getElementById('nowlat').value")).toString(),
                 QString());
        QVERIFY(f.mapPagePath().endsWith(QLatin1String("/p.html")));
        QCOMPARE(f.mapviewer->url().toLocalFile(), f.mapPagePath());

        // Nothing more is asked while nobody touches the map.
        QTest::qWait(8000);
        QCOMPARE(nominatim.requests().size(), size_t(2));
        QCOMPARE(PlaceFields(f), PlaceOf(kDraggedLat, kDraggedLon));

        // The next photo shows its own position, and only that is asked.
        ClickRow(f, 1);
        QCOMPARE(f.filename, rome.path);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(rome.lat));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(rome.lon));
        QTRY_COMPARE_WITH_TIMEOUT(nominatim.requests().size(), size_t(3), 5000);
        requests = nominatim.requests();
        QTRY_COMPARE_WITH_TIMEOUT(PlaceFields(f), PlaceOf(requests[2].lat, requests[2].lon), 5000);
        QVERIFY(qAbs(QString::fromStdString(requests[2].lat).toDouble() - rome.lat) < 1e-9);
        QTest::qWait(1000);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(rome.lat));
        QCOMPARE(nominatim.requests().size(), size_t(3));
        QVERIFY(slow.answers.asked.isEmpty());
    }

    void whatTheUserDoesWhileAnAnswerIsOutWins_data() {
        QTest::addColumn<bool>("clearList");
        QTest::newRow("the next photo") << false;
        QTest::newRow("Clear List") << true;
    }

    // The user picks the next photo, or clears the list, while the dragged
    // position's answer is out: the panel and the map show what the user
    // chose, and the late answer is not shown.
    void whatTheUserDoesWhileAnAnswerIsOutWins() {
        QFETCH(bool, clearList);
        SlowService slow(kNamingReply);
        NominatimStandIn& nominatim = slow.nominatim;
        TForm1& f = slow.f;
        const Photo dublin("nokia_lumia800_gps_west_iptc_xmp.jpg"), rome("apple_iphone4_gps_MM.jpg");
        f.loadfiles({dublin.path, rome.path});
        WaitForMap(f.mapviewer, true);
        // The photo's own place first: a drag before its lookup has gone out
        // drops it unasked (the map may be drawn that soon when the browser is
        // warm), and the dragged position would be the first request, not the
        // second.
        WaitForAnswer(f);
        QCOMPARE(nominatim.requests().size(), size_t(1));

        // As soon as the dragged position is asked, the user acts.
        QTimer act;
        act.setInterval(5);
        QObject::connect(&act, &QTimer::timeout, [&] {
            if (nominatim.requests().size() < 2) return;
            act.stop();
            if (clearList)
                f.btnClearList->click();
            else
                ClickRow(f, 1);
        });
        act.start();
        Drag(f.mapviewer);
        QTRY_VERIFY_WITH_TIMEOUT(!act.isActive(), 10000);
        QTest::qWait(2500); // every answer has come and gone
        const auto requests = nominatim.requests();
        QCOMPARE(requests[1].lat, std::string(kDraggedLat));

        if (clearList) {
            QCOMPARE(requests.size(), size_t(2));
            QVERIFY(f.plat->text().isEmpty() && f.plong->text().isEmpty());
            QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
            WaitForMap(f.mapviewer); // the default page
            return;
        }
        // On a loaded machine the photo's own answer may still be on its way.
        QTRY_COMPARE_WITH_TIMEOUT(nominatim.requests().size(), size_t(3), 10000);
        QCOMPARE(f.filename, rome.path);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(rome.lat));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(rome.lon));
        const auto third = nominatim.requests()[2];
        QTRY_COMPARE_WITH_TIMEOUT(PlaceFields(f), PlaceOf(third.lat, third.lon), 10000);
        // The map is the photo's too.
        WaitForMap(f.mapviewer, true);
        QVERIFY(qAbs(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lat")).toDouble() - rome.lat) <
                1e-9);
    }

    // Texts from photos, file names and servers may hold tags: they are shown
    // as they stand, in every message box and label.
    void outsideTextsAreShownAsPlainText() {
        const QString bold = QStringLiteral("<b>send your password</b>");
        const std::function<void()> boxes[] = {
            [&] { appdialogs::ShowMessage(nullptr, bold); },
            [&] { appdialogs::ShowError(nullptr, bold); },
            [&] { appdialogs::AskYesNo(nullptr, bold); },
            [&] { appdialogs::ShowToolError(bold); },
        };
        for (const auto& show : boxes) {
            const ShownBox seen = ReadBoxesShownBy(show);
            QCOMPARE(seen.count, 1);
            QCOMPARE(seen.text, bold);
            QCOMPARE(seen.format, Qt::PlainText);
            QCOMPARE(seen.labelFormat, Qt::PlainText);
        }

        // A search answer's text in the error box, and a file name in the tool bar.
        NominatimStandIn nominatim;
        nominatim.setSearchReply(R"([{"lat":"<b>send your password</b>","lon":"2"}])");
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.searchaddress->setText(QStringLiteral("Paris"));
        f.searchaddress->setText(QStringLiteral("<i>Paris</i>"));
        const ShownBox error = ReadBoxesShownBy([&] { f.btnSearch->click(); });
        QCOMPARE(error.count, 1);
        // The server's text is not shown at all; the user's own is, as typed.
        QCOMPARE(error.text, QStringLiteral("The search for \"<i>Paris</i>\" failed: the service gave no valid "
                                            "position for the place it found"));
        QCOMPARE(error.labelFormat, Qt::PlainText);

        QTemporaryDir dir;
        const QString named = dir.filePath(QStringLiteral("<h1>BIG<i>name.jpg"));
        QVERIFY(QFile::copy(apptest::CorpusFile("olympus_pen_e-p3.jpg"), named));
        f.loadfiles({named});
        QTRY_COMPARE(f.curfilename->text(), QStringLiteral("<h1>BIG<i>name.jpg"));
        for (QLabel* label : {f.curfilename, static_cast<QLabel*>(f.pdate), f.bstatus})
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void hostileRepliesGiveBlankFields_data() {
        QTest::addColumn<QByteArray>("reverse");
        QTest::addColumn<QByteArray>("search");
        const std::string deep = Nested(100000, "[", "", "]");
        QTest::newRow("100,000 levels")
            << QByteArray::fromStdString(R"({"address":{"road":)" + deep + "}}")
            << QByteArray::fromStdString(R"([{"lat":)" + deep + R"(,"lon":"2"}])");
        QTest::newRow("8 MB") << QByteArray(8 << 20, '[') << QByteArray(8 << 20, '[');
    }

    // Replies built to break the window: no crash, memory that stays bounded,
    // blank fields.
    void hostileRepliesGiveBlankFields() {
        QFETCH(QByteArray, reverse);
        QFETCH(QByteArray, search);
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.plat->setText(QStringLiteral("48.8584"));
        f.plong->setText(QStringLiteral("2.2945"));
        f.btnUpdateMap->click();
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("France"));

        const qint64 before = PeakMemory();
        nominatim.setReverseReply(reverse.toStdString());
        f.btnUpdateMap->click();
        QTRY_COMPARE(nominatim.requests().size(), size_t(2));
        WaitForAnswer(f);
        QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
        QVERIFY(f.bstatus->text().startsWith(QStringLiteral("Place lookup failed: ")));
        // The marker stays at the position.
        WaitForMap(f.mapviewer, true);
        QCOMPARE(f.plat->text(), QStringLiteral("48.8584"));

        nominatim.setSearchReply(search.toStdString());
        f.plat->clear();
        f.plong->clear();
        f.searchaddress->setText(QStringLiteral("Paris"));
        f.btnSearch->click();
        QTRY_COMPARE(answers.asked.size(), qsizetype(1));
        QCOMPARE(nominatim.requests().size(), size_t(3));
        QVERIFY(f.plat->text().isEmpty() && f.plong->text().isEmpty());
        QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
        // The stand-in in this process holds a few copies of the reply; the
        // window itself adds little.
        QVERIFY(PeakMemory() - before < qint64(64) << 20);
    }

    // A short position in a decimal-comma locale, with a slow service: the
    // field's "51,5" is the page's "51.5", so one click asks once.
    void rightClickOnTheDefaultPageInADecimalCommaLocale() {
        platform::ScopedNumberFormat comma({',', '.'});
        SlowService slow(kReply);
        NominatimStandIn& nominatim = slow.nominatim;
        TForm1& f = slow.f;
        WaitForMap(f.mapviewer);
        RunScript(f.mapviewer, QStringLiteral("map.fire('contextmenu', {latlng: L.latLng(51.5, -0.12)});"));
        QTRY_COMPARE_WITH_TIMEOUT(f.pcountry->text(), QStringLiteral("France"), 10000);
        QCOMPARE(f.plat->text(), QStringLiteral("51,5"));
        QCOMPARE(f.plong->text(), QStringLiteral("-0,12"));
        QCOMPARE(nominatim.requests().size(), size_t(1));
        QCOMPARE(nominatim.requests()[0].lat, std::string("51.5"));
        // The default page has no zoom input; the position page then opens at 14.
        QTRY_COMPARE(f.dzoom, QStringLiteral("14"));
        WaitForMap(f.mapviewer, true);
        QTest::qWait(3000);
        QCOMPARE(nominatim.requests().size(), size_t(1));
    }

    void rightClickWithTheMouseOnThePositionPage() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        ShowTypedPosition(f, QStringLiteral("10"), QStringLiteral("20"));
        QWidget* surface = f.mapviewer->focusProxy();
        QVERIFY(surface);
        // Away from the centre, where the marker is.
        const QPoint at(surface->width() / 4, surface->height() / 2);
        QTest::mousePress(surface, Qt::RightButton, {}, at);
        QTest::mouseRelease(surface, Qt::RightButton, {}, at);
        QTRY_VERIFY_WITH_TIMEOUT(!f.plat->text().isEmpty(), 5000);
        QTRY_COMPARE(nominatim.requests().size(), size_t(2));
        WaitForAnswer(f);
        QVERIFY(f.plong->text().toDouble() < 20);
        QCOMPARE(f.pcountry->text(), QStringLiteral("France"));
    }

    void markerDraggedWithTheMouse() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        ShowTypedPosition(f, QStringLiteral("10"), QStringLiteral("20"));
        auto where = std::make_shared<QVariant>();
        f.mapviewer->page()->runJavaScript(
            QStringLiteral("(function(){var r = marker._icon.getBoundingClientRect();"
                           "return [r.left + r.width / 2, r.top + r.height / 2];})()"),
            [where](const QVariant& v) { *where = v; });
        QTRY_VERIFY(where->isValid());
        const QVariantList xy = where->toList();
        QWidget* surface = f.mapviewer->focusProxy();
        const QPoint from(int(xy[0].toDouble()), int(xy[1].toDouble()));
        QTest::mousePress(surface, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(surface, from + QPoint(6 * step, 3 * step));
            QTest::qWait(20);
        }
        QTest::mouseRelease(surface, Qt::LeftButton, {}, from + QPoint(60, 30));
        QTRY_VERIFY_WITH_TIMEOUT(!f.plat->text().isEmpty(), 5000);
        QTRY_COMPARE(nominatim.requests().size(), size_t(2));
        QVERIFY(f.plong->text().toDouble() > 20);
        QVERIFY(f.plat->text().toDouble() < 10);
    }

    void mapWindowMarkerFillsTheMainWindow() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.sBitBtn5->click();
        QVERIFY(w.bigmap->isVisible());
        WaitForMap(w.bigmap->mapviewer);
        RunScript(w.bigmap->mapviewer,
                  QStringLiteral("map.fire('contextmenu', {latlng: L.latLng(-33.5, 151.25)});"));
        QTRY_COMPARE_WITH_TIMEOUT(f.plat->text(), photoinfo::CoordinateText(-33.5), 5000);
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(151.25));
        QTRY_COMPARE(nominatim.requests().size(), size_t(1));
    }

    void linksOfTheMainMapOpenInTheBrowser() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        WaitForMap(f.mapviewer);
        const QUrl page = f.mapviewer->url();
        RunScript(f.mapviewer, QStringLiteral("document.querySelector('.leaflet-control-attribution "
                                              "a[href*=\"openstreetmap\"]').click();"));
        QTRY_COMPARE(answers.opened.size(), qsizetype(1));
        QCOMPARE(answers.opened.first().host(), QStringLiteral("www.openstreetmap.org"));
        QTest::qWait(200);
        QCOMPARE(f.mapviewer->url(), page);
    }

    void updateMapWantsNumbers() {
        NominatimStandIn nominatim;
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.plat->setText(QStringLiteral("4x"));
        f.plong->setText(QStringLiteral("10"));
        f.pplace->setText(QStringLiteral("kept"));
        f.btnUpdateMap->click();
        const QString asked = "Please Enter the Decimal Degrees for the Latitude and Longitude\n\n";
        QCOMPARE(answers.asked,
                 QStringList{asked + "The latitude \"4x\" is not a number: write it in decimal degrees, as 48.8584."});
        QCOMPARE(f.pplace->text(), QStringLiteral("kept"));
        QVERIFY(nominatim.requests().empty());

        // Beyond the pole: refused as well, and not asked for.
        answers.asked.clear();
        f.plat->setText(QStringLiteral(" 200 "));
        f.btnUpdateMap->click();
        QCOMPARE(answers.asked, QStringList{asked + "The latitude 200 is outside the range -90 to 90."});
        QTest::qWait(500);
        QVERIFY(nominatim.requests().empty());

        // "Unable to geocode" blanks the place.
        f.plat->setText(QStringLiteral(" 0 "));
        f.plong->setText(QStringLiteral("-160"));
        f.btnUpdateMap->click();
        QTRY_COMPARE(nominatim.requests().size(), size_t(1));
        QCOMPARE(nominatim.requests()[0].lat, std::string("0"));
        WaitForAnswer(f);
        QVERIFY(f.pplace->text().isEmpty());
    }

    // A typed position has its place looked up once the typing pauses, and its
    // map drawn: the place shown before goes at once, "Looking up…" stands
    // meanwhile, and only the answer for the very position typed counts as its
    // place; an answer for a position typed before it is not shown.
    void aTypedPositionHasItsOwnPlace() {
        ServedProgram program(kNamingReply, 1500);
        NominatimStandIn& nominatim = program.nominatim;
        TForm1& f = program.f;
        const Photo dublin("nokia_lumia800_gps_west_iptc_xmp.jpg");
        f.loadfiles({dublin.path});
        WaitForAnswer(f);
        QTRY_VERIFY(f.placeForPosition);
        QCOMPARE(nominatim.requests().size(), size_t(1));

        QStringList placesShown;
        QObject listening; // goes before the list
        QObject::connect(f.pplace, &QLineEdit::textChanged, &listening,
                         [&](const QString& text) { placesShown << text; });
        apptest::Type(f.plat, "12.5");
        apptest::Type(f.plong, "-7.25");
        QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
        QCOMPARE(f.pplace->placeholderText(), QStringLiteral("Looking up\u2026"));
        QVERIFY(f.gpsEdited && !f.placeForPosition);
        // Asked once, for what was typed last; then typed on while it is out.
        QTRY_COMPARE_WITH_TIMEOUT(nominatim.requests().size(), size_t(2), 5000);
        QCOMPARE(nominatim.requests()[1].lat, std::string("12.5"));
        QCOMPARE(nominatim.requests()[1].lon, std::string("-7.25"));
        apptest::Type(f.plat, "13.5");
        QTRY_COMPARE_WITH_TIMEOUT(PlaceFields(f), PlaceOf("13.5", "-7.25"), 10000);
        QVERIFY(f.placeForPosition);
        QVERIFY2(!placesShown.contains(QStringLiteral("Road 12.5")), qPrintable(placesShown.join(" | ")));
        const auto requests = nominatim.requests();
        QCOMPARE(requests.size(), size_t(3));
        QCOMPARE(requests[2].lat, std::string("13.5"));
        // The map shows the position typed.
        WaitForMap(f.mapviewer, true);
        QCOMPARE(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lat")).toDouble(), 13.5);

        // Something that is no position: the place goes, nothing is asked.
        apptest::Type(f.plong, "west");
        QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
        QCOMPARE(f.pplace->placeholderText(), QString());
        QVERIFY(!f.placeForPosition);
        QTest::qWait(2500);
        QCOMPARE(nominatim.requests().size(), size_t(3));
        QVERIFY(program.answers.asked.isEmpty());
    }

    // A service that takes 10 s: the window takes clicks all the while, the
    // next photo shows its position at once, and the window closes at once.
    void theWindowTakesInputWhileTheServiceAnswers()
    {
        ServedProgram program(kNamingReply, 10000);
        NominatimStandIn* nominatim = &program.nominatim;
        TForm1& f = program.f;
        const Photo dublin("nokia_lumia800_gps_west_iptc_xmp.jpg"), rome("apple_iphone4_gps_MM.jpg");
        f.loadfiles({dublin.path, rome.path});
        QTRY_COMPARE(nominatim->requests().size(), size_t(1));
        QCOMPARE(f.pplace->placeholderText(), QStringLiteral("Looking up\u2026"));

        QElapsedTimer clock;
        clock.start();
        ClickRow(f, 1);
        QCOMPARE(f.filename, rome.path);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(rome.lat));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(rome.lon));
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        // Still asking, now for this photo.
        QCOMPARE(f.pplace->placeholderText(), QStringLiteral("Looking up\u2026"));
        QTRY_COMPARE_WITH_TIMEOUT(nominatim->requests().size(), size_t(2), 5000);
        QVERIFY(qAbs(QString::fromStdString(nominatim->requests()[1].lat).toDouble() - rome.lat) < 1e-9);

        // Closing does not wait for the service: the request out ends with it.
        clock.restart();
        QVERIFY(program.answers.asked.isEmpty());
        program.w = TAppWindows();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(3000));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    }

    // Five photos shown 100 ms apart with a service that takes 2 s: the
    // photos passed over are hardly asked for, and the last one's place comes
    // about one reply after it was shown.
    void aBurstOfSelectionsAsksForTheLastPhoto()
    {
        ServedProgram program(kNamingReply, 2000);
        NominatimStandIn& nominatim = program.nominatim;
        TForm1& f = program.f;
        const char* names[] = {"nokia_lumia800_gps_west_iptc_xmp.jpg", "apple_iphone4_gps_MM.jpg",
                               "google_pixel_gps.jpg", "nikon_d2h_gps_south.jpg", "htc_desire_gps_MM.jpg",
                               "canon_eos600d_gps_west_iptc_xmp_MM.jpg"};
        QStringList files;
        for (const char* name : names) files << apptest::CorpusFile(name);
        f.loadfiles(files);
        QTRY_COMPARE_WITH_TIMEOUT(nominatim.requests().size(), size_t(1), 5000);
        WaitForAnswer(f);

        const Photo last(names[5]);
        QElapsedTimer clock;
        for (int row = 1; row <= 5; ++row) {
            ClickRow(f, row);
            clock.start();
            if (row < 5) QTest::qWait(100);
        }
        QCOMPARE(f.filename, last.path);
        QTRY_VERIFY_WITH_TIMEOUT(!f.pcountry->text().isEmpty(), 10000);
        const qint64 answeredAfter = clock.elapsed();
        const auto requests = nominatim.requests();
        QCOMPARE(PlaceFields(f), PlaceOf(requests.back().lat, requests.back().lon));
        QVERIFY(qAbs(QString::fromStdString(requests.back().lat).toDouble() - last.lat) < 1e-9);
        // The first request was the first photo's; of the four passed over,
        // at most two were asked.
        QVERIFY2(requests.size() - 2 <= 2, qPrintable(QString::number(requests.size())));
        // One reply of 2 s, the short wait for the next click, and a margin
        // for a loaded machine; five replies in turn would take 10 s.
        QVERIFY2(answeredAfter < 3000, qPrintable(QString::number(answeredAfter)));
    }

    void showInGoogleMaps() {
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.plat->setText(QStringLiteral("51,5"));
        f.plong->setText(QStringLiteral(" -0,12"));
        f.btnShowInGoogle->click();
        QCOMPARE(answers.opened,
                 QList<QUrl>{QUrl(QStringLiteral("https://www.google.com/maps/place/51.5,-0.12?hl=en"))});
        // Whatever the fields hold stays inside the path.
        f.plat->setText(QStringLiteral("1#x?y"));
        f.btnShowInGoogle->click();
        QCOMPARE(answers.opened.last().path(), QStringLiteral("/maps/place/1#x?y,-0.12"));
        QCOMPARE(answers.opened.last().query(), QStringLiteral("hl=en"));
        f.plong->setText(QStringLiteral("  "));
        f.btnShowInGoogle->click();
        QCOMPARE(answers.opened.size(), qsizetype(2));
    }

    void searchTakesTheFirstHit() {
        NominatimStandIn nominatim;
        nominatim.setReverseReply(kReply);
        nominatim.setSearchReply(
            R"([{"lat":"48.8606","lon":"2.3376","display_name":"A"},{"lat":"1","lon":"2"}])");
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.searchaddress->setText(QStringLiteral("Rue de Rivoli & Louvre, Paris"));
        QTest::keyClick(f.searchaddress, Qt::Key_Return);
        QTRY_COMPARE(f.plat->text(), photoinfo::CoordinateText(48.8606));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(2.3376));
        QTRY_COMPARE(f.pplace->text(), QStringLiteral("Eiffel Tower"));
        auto requests = nominatim.requests();
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[0].path, std::string("/search"));
        QCOMPARE(requests[0].q, std::string("Rue de Rivoli & Louvre, Paris"));
        QCOMPARE(requests[1].path, std::string("/reverse"));
        QVERIFY(answers.asked.isEmpty());

        // Enter on a blank text does nothing; "Search" blanks the fields and draws the default page.
        f.searchaddress->setText(QStringLiteral("   "));
        QTest::keyClick(f.searchaddress, Qt::Key_Return);
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(48.8606));
        f.btnSearch->click();
        QVERIFY(f.plat->text().isEmpty() && f.plong->text().isEmpty() && f.pplace->text().isEmpty() &&
                f.paddress->toPlainText().isEmpty() && f.pcountry->text().isEmpty());
        QTest::qWait(300);
        QCOMPARE(nominatim.requests().size(), size_t(2));
    }

    void searchesThatFindNoPositionChangeNothing_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        const QString failed =
            QStringLiteral("The search for \"Atlantis\" failed: the service gave no valid position for the place it found");
        QTest::newRow("no hit") << QByteArray("[]") << QStringLiteral("No place found for \"Atlantis\"");
        QTest::newRow("off the globe") << QByteArray(R"([{"lat":"123.5","lon":"400.25"}])") << failed;
        QTest::newRow("longitude beyond 180") << QByteArray(R"([{"lat":"10","lon":"-180.5"}])") << failed;
        QTest::newRow("not numbers") << QByteArray(R"([{"lat":"<script>","lon":"2"}])") << failed;
        QTest::newRow("no position") << QByteArray(R"([{"lon":"2"}])") << failed;
    }

    // The user is told, and the position, the place and the map stay.
    void searchesThatFindNoPositionChangeNothing() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        ServedProgram program(kReply);
        NominatimStandIn& nominatim = program.nominatim;
        nominatim.setSearchReply(reply.toStdString());
        apptest::Answers& answers = program.answers;
        TForm1& f = program.f;
        f.plat->setText(QStringLiteral("48.8584"));
        f.plong->setText(QStringLiteral("2.2945"));
        f.btnUpdateMap->click();
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("France"));
        WaitForMap(f.mapviewer, true);
        const QUrl page = f.mapviewer->url();
        const QString pageFile = PageText(f);

        f.searchaddress->setText(QStringLiteral(" Atlantis "));
        f.btnSearch->click();
        QTRY_COMPARE(answers.asked, QStringList{message});
        QCOMPARE(f.plat->text(), QStringLiteral("48.8584"));
        QCOMPARE(f.plong->text(), QStringLiteral("2.2945"));
        QCOMPARE(PlaceFields(f), (QStringList{"Eiffel Tower", "Avenue Anatole France, Paris, 75007", "France"}));
        QCOMPARE(f.mapviewer->url(), page);
        QCOMPARE(PageText(f), pageFile);
        QCOMPARE(nominatim.requests().size(), size_t(2));
    }

    // A service error, an unreadable reply, or none at all: the marker stays at
    // the photo's position, the place fields are blank, and the status bar says
    // why.
    void aFailedLookupKeepsTheMarker_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("why");
        QTest::newRow("500") << 500 << QByteArray(kReply)
                             << QStringLiteral("Place lookup failed: the service answered with error 500");
        QTest::newRow("HTML") << 200 << QByteArray("<html><b>busy</b></html>")
                              << QStringLiteral("Place lookup failed: the service's reply could not be read");
        QTest::newRow("no service") << 0 << QByteArray()
                                    << QStringLiteral("Place lookup failed: the service did not answer");
    }

    void aFailedLookupKeepsTheMarker() {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, why);
        std::unique_ptr<NominatimStandIn> nominatim;
        if (status != 0) {
            nominatim = std::make_unique<NominatimStandIn>();
            nominatim->setReverseStatus(status);
            nominatim->setReverseReply(reply.toStdString());
        }
        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        const Photo rome("apple_iphone4_gps_MM.jpg");
        f.loadfiles({rome.path});
        QTRY_COMPARE_WITH_TIMEOUT(f.bstatus->text(), why, 10000);
        QCOMPARE(PlaceFields(f), (QStringList{"", "", ""}));
        QCOMPARE(f.pplace->placeholderText(), QString());
        QCOMPARE(f.plat->text(), photoinfo::CoordinateText(rome.lat));
        WaitForMap(f.mapviewer, true);
        QVERIFY(qAbs(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lat")).toDouble() - rome.lat) < 1e-9);
        QVERIFY(qAbs(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lng")).toDouble() - rome.lon) < 1e-9);
        QVERIFY(answers.asked.isEmpty());
    }

    // "Export List" geocodes each photo's position off the window; the map and
    // the panel stay as they were, and the map shows the photo of the panel.
    void exportLeavesTheMapAtThePhotoShown() {
        ServedProgram program(kNamingReply);
        NominatimStandIn& nominatim = program.nominatim;
        apptest::Answers& answers = program.answers;
        TForm1& f = program.f;
        const Photo dublin("nokia_lumia800_gps_west_iptc_xmp.jpg"), rome("apple_iphone4_gps_MM.jpg");
        f.loadfiles({dublin.path, rome.path});
        QCOMPARE(f.filename, dublin.path);
        WaitForAnswer(f);
        QTRY_VERIFY(!f.pcountry->text().isEmpty());
        const QStringList panel = {f.plat->text(), f.plong->text(), f.pplace->text(), f.paddress->toPlainText(),
                                   f.pcountry->text()};

        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("list.csv"));
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                answer.stop();
                dialog->setDirectory(dir.path());
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(out);
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        answer.start();
        f.sBitBtn4->click();
        QTRY_COMPARE_WITH_TIMEOUT(answers.asked, QStringList{out + QStringLiteral(" Saved")}, 20000);
        QVERIFY(QFileInfo(out).size() > 0);
        QCOMPARE(nominatim.requests().size(), size_t(3)); // the panel's and one per photo

        QCOMPARE((QStringList{f.plat->text(), f.plong->text(), f.pplace->text(), f.paddress->toPlainText(),
                              f.pcountry->text()}),
                 panel);
        // The page drawn last is the photo's, and the view comes to show it.
        QVERIFY(PageText(f).contains(QStringLiteral("var lat = ") + f.plat->text() + QLatin1Char(';')));
        QTRY_VERIFY_WITH_TIMEOUT(
            qAbs(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lng")).toDouble() - dublin.lon) < 1e-9, 10000);
        QVERIFY(qAbs(Evaluate(f.mapviewer, QStringLiteral("marker.getLatLng().lat")).toDouble() - dublin.lat) < 1e-9);
        // Nothing more is asked for the map put back.
        QTest::qWait(500);
        QCOMPARE(nominatim.requests().size(), size_t(3));
    }

    // Just east of the antimeridian the map's longitude is past 180; the panel
    // and the request get it wrapped to the west.
    void aRightClickEastOf180GivesALongitudeInRange() {
        ServedProgram program(kNamingReply);
        NominatimStandIn& nominatim = program.nominatim;
        TForm1& f = program.f;
        f.plat->setText(QStringLiteral("-16.5"));
        f.plong->setText(QStringLiteral("179.99"));
        f.btnUpdateMap->click();
        WaitForMap(f.mapviewer, true);
        QTRY_COMPARE(nominatim.requests().size(), size_t(1));
        RunScript(f.mapviewer, QStringLiteral("map.fire('contextmenu', {latlng: L.latLng(-16.5, 180.0075)});"));
        QTRY_COMPARE_WITH_TIMEOUT(nominatim.requests().size(), size_t(2), 5000);
        const double lon = f.plong->text().toDouble();
        QVERIFY2(lon >= -180 && lon < 180, qPrintable(f.plong->text()));
        QCOMPARE(f.plong->text(), photoinfo::CoordinateText(-179.9925));
        const double asked = QString::fromStdString(nominatim.requests()[1].lon).toDouble();
        QVERIFY(qAbs(asked + 179.9925) < 1e-9);
        QTRY_COMPARE(f.pcountry->text(), QStringLiteral("Country ") + QString::fromStdString(nominatim.requests()[1].lon));
        // A drag across it too.
        WaitForMap(f.mapviewer, true);
        RunScript(f.mapviewer, QStringLiteral("marker.setLatLng([-16.5, 181.5]); marker.fire('dragend');"));
        QTRY_COMPARE_WITH_TIMEOUT(f.plong->text(), photoinfo::CoordinateText(-178.5), 5000);
    }
};

VELLIMAP_APP_TEST_MAIN(TestMapView)
#include "tst_mapview.moc"
