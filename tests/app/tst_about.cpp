// The About box and the update check, against a stand-in of the maker's site on
// 127.0.0.1.
#include "app/aboutpage.h"
#include "app/appdialogs.h"
#include "app/updatemodule.h"
#include "platform/numberformat.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// The maker's site: answers the version file with whatever the test sets.
class StandInSite {
public:
    StandInSite()
    {
        fServer.Get("/download/ver/vellimap.txt", [this](const httplib::Request&, httplib::Response& res) {
            ++fRequests;
            std::this_thread::sleep_for(std::chrono::milliseconds(fDelayMs.load()));
            std::lock_guard<std::mutex> lock(fMutex);
            res.status = fStatus;
            res.set_content(fBody, "text/plain");
        });
        fPort = fServer.bind_to_any_port("127.0.0.1");
        fThread = std::thread([this] { fServer.listen_after_bind(); });
        while (!fServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandInSite()
    {
        fServer.stop();
        fThread.join();
    }
    void answer(const std::string& body, int status = 200)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fBody = body;
        fStatus = status;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(fPort); }
    // How long the answers take.
    void setDelay(int ms) { fDelayMs = ms; }
    int requests() const { return fRequests; }

private:
    httplib::Server fServer;
    std::thread fThread;
    std::mutex fMutex;
    std::string fBody;
    int fStatus = 200;
    int fPort = 0;
    std::atomic<int> fDelayMs{0};
    std::atomic<int> fRequests{0};
};

void Click(QWidget* w)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

} // namespace

class TestAbout : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void aboutShownTwiceIsOneBox();
    void aboutLinksOpenTheirPages();
    void theNoticeNamesTheLicenceWhole();
    void updateOutcomes_data();
    void updateOutcomes();
    void aFailedRequestShowsAnErrorAndKeepsTheAboutBoxOpen();
    void installerButtonsOpenTheirLinks();
    void theButtonSaysCheckingUntilTheAnswerIsIn();

private:
    std::unique_ptr<StandInSite> fSite;
    Taboutpage* fAbout = nullptr;
    Tupdatemodule* fUpdate = nullptr;
    QStringList fMessages;
    QStringList fButtonAtMessage; // the check button's text when each message came
    QList<QUrl> fOpened;
};

void TestAbout::initTestCase()
{
    fSite = std::make_unique<StandInSite>();
    qputenv("VELLIMAP_UPDATE_URL", QByteArray::fromStdString(fSite->url()));
    appdialogs::SetHook([this](const QString& text, bool) {
        fMessages << text;
        fButtonAtMessage << (fAbout ? fAbout->sButton1->text() : QString());
        return true;
    });
    appdialogs::SetUrlHook([this](const QUrl& url) {
        fOpened << url;
        return true;
    });
}

void TestAbout::cleanupTestCase()
{
    appdialogs::SetHook({});
    appdialogs::SetUrlHook({});
    fSite.reset();
}

void TestAbout::init()
{
    fAbout = new Taboutpage;
    fUpdate = new Tupdatemodule;
    fAbout->checkforupdates = [this] {
        checkforupdates(fAbout, fUpdate, [this](bool checking) { fAbout->showChecking(checking); });
    };
    fMessages.clear();
    fButtonAtMessage.clear();
    fOpened.clear();
}

void TestAbout::cleanup()
{
    delete fAbout;
    delete fUpdate;
    fAbout = nullptr;
    fUpdate = nullptr;
    fSite->setDelay(0);
}

void TestAbout::aboutShownTwiceIsOneBox()
{
    fAbout->showAbout("v1.40  (64 Bit)");
    fAbout->version->setText("something else");
    fAbout->showAbout("v1.40  (64 Bit)");
    int boxes = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<Taboutpage*>(w) && w->isVisible()) ++boxes;
    QCOMPARE(boxes, 1);
    QCOMPARE(fAbout->version->text(), QString("v1.40  (64 Bit)"));
    QCOMPARE(fAbout->windowTitle(), QString("About Vellimap"));
    QCOMPARE(fAbout->size(), QSize(346, 473));
    QCOMPARE(fAbout->sButton1->text(), QString("Check for Updates"));
    QVERIFY(!fAbout->Image1->pixmap().isNull());
}

void TestAbout::aboutLinksOpenTheirPages()
{
    fAbout->showAbout("v");
    QCOMPARE(fAbout->NxHtmlLabel1->text(),
             QString::fromUtf8("Maps and Reverse Geo Coding provided by OpenStreetMap\u00A9 OpenStreetMap contributors"));
    Click(fAbout->NxHtmlLabel1);
    Click(fAbout->sLabel3);
    QCOMPARE(fOpened.size(), 2);
    QCOMPARE(fOpened[0].scheme(), QString("https"));
    QCOMPARE(fOpened[0].path(), QString("/copyright"));
    QVERIFY(fOpened[0].host().contains("openstreetmap"));
    QCOMPARE(fOpened[1].host(), fAbout->sLabel3->text());
}

void TestAbout::theNoticeNamesTheLicenceWhole()
{
    fAbout->showAbout("v1.40  (64 Bit)");
    QVERIFY(QTest::qWaitForWindowExposed(fAbout));
    const QString notice = fAbout->sLabel2->text();
    QVERIFY2(notice.contains("GNU General Public License, version 3 or later"), qPrintable(notice));
    QVERIFY2(!notice.contains("All rights reserved"), qPrintable(notice));
    // Shown whole in the box's fixed size, not cut off.
    QVERIFY(fAbout->sLabel2->height() >= fAbout->sLabel2->heightForWidth(fAbout->sLabel2->width()));
}

void TestAbout::updateOutcomes_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message"); // empty when the update dialog opens
    const QString upToDate = "You are Up To Date";
    const QString unknown = "We are unable to determine the current version. Please try again later";
    QTest::newRow("same") << "1.40" << upToDate;
    QTest::newRow("same with blanks") << "  1.40 \r\n" << upToDate;
    QTest::newRow("same, shorter") << "1.4" << upToDate;
    QTest::newRow("older") << "1.3" << upToDate;
    QTest::newRow("empty") << "" << unknown;
    QTest::newRow("words") << "version 1.5" << unknown;
    QTest::newRow("comma under a point locale") << "1,41" << unknown;
    QTest::newRow("newer") << "1.41\n" << "";
    QTest::newRow("newer by number") << "1.5" << "";
}

void TestAbout::updateOutcomes()
{
    QFETCH(QString, answer);
    QFETCH(QString, message);
    platform::ScopedNumberFormat pointLocale({'.', ','});
    fSite->answer(answer.toStdString());
    fAbout->showAbout("v1.40  (64 Bit)");
    Click(fAbout->sButton1);

    QVERIFY(fAbout->isVisible());
    const QString trimmed = answer.trimmed();
    if (message.isEmpty()) {
        QVERIFY(fMessages.isEmpty());
        QVERIFY(fUpdate->isVisible());
        QCOMPARE(fUpdate->windowTitle(), QString("Update Info"));
        QCOMPARE(fUpdate->verinfo->text(), "There is a newer version v" + trimmed + " available for download");
        QCOMPARE(fUpdate->updatemsi->text(), "MSI Installer v" + trimmed + " (64 Bit)");
        QCOMPARE(fUpdate->updateexe->text(), "EXE Installer v" + trimmed + " (64 Bit)");
    } else {
        QCOMPARE(fMessages, QStringList{message});
        QVERIFY(!fUpdate->isVisible());
    }
    QCOMPARE(fUpdate->vernum, "v" + trimmed);
}

void TestAbout::aFailedRequestShowsAnErrorAndKeepsTheAboutBoxOpen()
{
    fSite->answer("1.50");
    fAbout->showAbout("v");
    Click(fAbout->sButton1);
    QCOMPARE(fUpdate->vernum, QString("v1.50"));
    fUpdate->hide();
    fMessages.clear();

    fSite->answer("Internal error", 500);
    Click(fAbout->sButton1);
    QCOMPARE(fMessages.size(), 1);
    QVERIFY(!fMessages[0].isEmpty());
    QVERIFY(fAbout->isVisible());
    QVERIFY(!fUpdate->isVisible());
    QCOMPARE(fUpdate->vernum, QString("v1.50")); // kept from the last answer
}

void TestAbout::installerButtonsOpenTheirLinks()
{
    fSite->answer("2.00");
    fAbout->showAbout("v");
    Click(fAbout->sButton1);
    QVERIFY(fUpdate->isVisible());
    Click(fUpdate->updateexe);
    Click(fUpdate->updatemsi);
    QCOMPARE(fOpened.size(), 2);
    QCOMPARE(fOpened[0].toString(), QString::fromStdString(fSite->url()) + "/download/vellimap64.exe");
    QCOMPARE(fOpened[1].toString(), QString::fromStdString(fSite->url()) + "/download/vellimap64.msi");
    QVERIFY(fUpdate->isVisible()); // the dialog stays open
}

// A slow site: the button says the check is out and takes no second click;
// the answer's message comes once the button is itself again.
void TestAbout::theButtonSaysCheckingUntilTheAnswerIsIn()
{
    fSite->answer("1.40");
    fSite->setDelay(1000);
    const int before = fSite->requests();
    fAbout->showAbout("v1.40  (64 Bit)");
    QStringList seen;
    QTimer again;
    again.setInterval(10);
    connect(&again, &QTimer::timeout, [&] {
        if (fSite->requests() == before || !seen.isEmpty()) return;
        seen << fAbout->sButton1->text() << (fAbout->sButton1->isEnabled() ? "on" : "off");
        Click(fAbout->sButton1);
    });
    again.start();
    Click(fAbout->sButton1);
    again.stop();
    QCOMPARE(seen, (QStringList{"Checking for updates\u2026", "off"}));
    QCOMPARE(fSite->requests(), before + 1);
    QCOMPARE(fMessages, QStringList{"You are Up To Date"});
    QCOMPARE(fButtonAtMessage, QStringList{"Check for Updates"});
    QVERIFY(fAbout->sButton1->isEnabled());
}

QTEST_MAIN(TestAbout)
#include "tst_about.moc"
