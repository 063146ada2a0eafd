// "Update Photo" in the real window, with the exiftool that the build puts beside
// the program, under a UTF-8 locale: keywords go back as they were and any
// letter round-trips.
#include "apptest.h"
#include "photofixture.h"

#include "app/photolistmodel.h"
#include "app/photolistview.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QToolButton>

namespace {

QStringList Keywords(const QString& photo)
{
    QStringList items;
    for (const QJsonValue& v : photofixture::ReadTags(photo).value("IPTC:Keywords").toArray())
        items << v.toVariant().toString();
    return items;
}

// Shows the photo as after a fresh start: list cleared, photo loaded.
void ShowPhoto(TForm1& f, const QString& photo)
{
    f.btnClearListClick();
    f.loadfiles({photo});
    QTRY_VERIFY_WITH_TIMEOUT(f.filelistingModel->thumbnailsIdle(), 20000);
    f.SelectAll1Click();
}

} // namespace

class TestUpdateWindow : public QObject {
    Q_OBJECT
private slots:
    void init() { apptest::ClearSettings(); }

    void keywordsOnlyKeepsAndWritesEveryKeyword() {
        const QString program = QStringLiteral(VELLIMAP_PROGRAM_DIR "/");
        QVERIFY2(QFileInfo(program + "exiftool").isExecutable(),
                 "the build puts exiftool beside the program");
        photofixture::Workspace ws;
        const QString photo = ws.copyPhoto("olympus_fe230_gps_west_iptc_xmp.jpg");
        const QStringList before = Keywords(photo);
        QCOMPARE(before.size(), 9);

        apptest::Answers answers;
        TAppWindows w = apptest::StartProgram();
        TForm1& f = *w.form1;
        f.apppath = program;
        ShowPhoto(f, photo);
        QCOMPARE(f.pkeywords->toPlainText(), before.join(", "));

        // Unchanged, with only the keywords ticked: nothing to write, and the
        // photo stays as it was.
        f.savegps->setChecked(false);
        f.savenotes->setChecked(false);
        f.savekeywords->setChecked(true);
        const QByteArray bytes = photofixture::FileBytes(photo);
        answers.asked.clear();
        f.BitBtn1->click();
        QVERIFY(!f.updating());
        QCOMPARE(answers.asked.size(), 1);
        QVERIFY2(answers.asked[0].startsWith("Nothing to write"), qPrintable(answers.asked[0]));
        QVERIFY(photofixture::FileBytes(photo) == bytes);

        // Typed keywords: one IPTC keyword each, UTF-8 declared by 1:90.
        f.pkeywords->setPlainText(QString::fromUtf8("river, summer, K\u00f6ln"));
        answers.asked.clear();
        f.BitBtn1->click();
        QVERIFY(apptest::WaitForUpdateRun(f));
        QCOMPARE(answers.asked, QStringList{"All Photos Updated"});
        QCOMPARE(Keywords(photo), (QStringList{"river", "summer", QString::fromUtf8("K\u00f6ln")}));
        QCOMPARE(photofixture::Text(photofixture::ReadTags(photo), "IPTC:CodedCharacterSet"),
                 QString("\x1b%G"));

        // Shown again, the panel reads them back as typed.
        f.pkeywords->clear();
        ShowPhoto(f, photo);
        QCOMPARE(f.pkeywords->toPlainText(), QString::fromUtf8("river, summer, K\u00f6ln"));
    }
};

int main(int argc, char** argv)
{
    // The letters of the keywords need a UTF-8 locale, as a desktop has.
    qputenv("LC_ALL", "C.UTF-8");
    apptest::PrepareEnvironment();
    QApplication app(argc, argv);
    SetUpApplicationLook();
    apptest::NoRequestSpacing();
    TestUpdateWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatewindow.moc"
