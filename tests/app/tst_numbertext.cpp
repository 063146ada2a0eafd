// The panel's coordinates and the update's reading of them agree in every
// environment: whatever locale LANG, LC_ALL or LC_NUMERIC name, installed on
// the system or not, the text the panel shows is the number the update writes.
// Each environment is a child process of this program, started the way the
// program starts (the application object sets the C library's locale from the
// environment), that shows and reads back a table of values and a photo's
// position.
#include "app/photoinfo.h"
#include "app/photoupdater.h"
#include "metadata/imageio.h"
#include "platform/numberformat.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTextStream>
#include <QtTest>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

constexpr const char* kChildVariable = "VELLIMAP_NUMBER_TEXT_CHILD";
constexpr const char* kPhoto = VELLIMAP_CORPUS_DIR "/files/nikon_d2h_gps_south.jpg";

// Negative, small, in scientific notation, 15 and 17 significant digits,
// whole numbers and both zeros.
const double kValues[] = {48.8566, -33.8688,         0.000123, 1.5e-6, 36.0564166666667, -179.999999999999,
                          48.858370099999995, 90, -180, 12, 0, -0.0};

// What the panel shows for a value, and what the update makes of it: the value
// read back (or the error), and CheckRequest's verdict with it as the longitude.
struct Shown {
    double value = 0;
    QString text;
    std::optional<double> readBack;
    QString error;
    QString check;
};

Shown ShowAndReadBack(double value)
{
    Shown s;
    s.value = value;
    s.text = photoinfo::CoordinateText(value);
    try {
        s.readBack = TPhotoUpdater::ParseCoordinate(s.text);
    } catch (const std::exception& e) {
        s.error = QString::fromStdString(e.what());
    }
    TUpdateRequest r;
    r.photos = {QStringLiteral("photo.jpg")};
    r.latitude = photoinfo::CoordinateText(-45.25);
    r.longitude = s.text;
    r.gpsEdited = true;
    s.check = TPhotoUpdater::CheckRequest(r);
    return s;
}

// The value as the panel's 15 significant digits hold it, rounded by Qt's
// own C-locale conversion rather than the code under test.
double Rounded(double v) { return QString::number(v, 'g', 15).toDouble(); }

QString ExactText(double v) { return QString::number(v, 'g', 17); }

// The child's side: the photo's position and the table, one line each:
// value, panel text, value read back or the error, CheckRequest's verdict.
int RunChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    std::vector<double> values;
    TImageIO io;
    io.ParamsFromFile(std::filesystem::path(kPhoto), false);
    const photoinfo::TPanelValues panel = photoinfo::ReadPanelValues(io.Params());
    if (!panel.hasPosition) {
        out << "the test photo shows no position\n";
        return 1;
    }
    values = {panel.lat, panel.lon};
    values.insert(values.end(), std::begin(kValues), std::end(kValues));
    const lconv* c = std::localeconv();
    out << "C library: " << setlocale(LC_NUMERIC, nullptr) << " '" << c->decimal_point << "', Qt: '"
        << QLocale::system().decimalPoint() << "', ours: '"
        << platform::ProcessNumberFormat().decimalSeparator << "'\n";
    for (const double v : values) {
        const Shown s = ShowAndReadBack(v);
        out << ExactText(v) << '\t' << s.text << '\t' << (s.readBack ? ExactText(*s.readBack) : s.error)
            << '\t' << s.check << '\n';
    }
    return 0;
}

// A locale name that Qt reads as one with a decimal comma; whether the C
// library has it decides which environment it makes.
QString CommaLocale(bool installed)
{
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8",
                             "pt_BR.UTF-8", "ru_RU.UTF-8"}) {
        const std::optional<platform::NumberFormat> f = platform::LocaleNumberFormat(name);
        if (installed ? f && f->decimalSeparator == ',' : !f) return QString::fromLatin1(name);
    }
    return {};
}

} // namespace

class TestNumberText : public QObject {
    Q_OBJECT

private slots:
    void panelTextIsReadBackByTheUpdate_data();
    void panelTextIsReadBackByTheUpdate();
    void bothSeparatorsOfTheSettableFormat();
};

void TestNumberText::panelTextIsReadBackByTheUpdate_data()
{
    QTest::addColumn<QString>("locale"); // empty: no such locale on this system
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QChar>("decimal");
    const QString missing = CommaLocale(false);
    const QString installed = CommaLocale(true);
    QTest::newRow("LANG and LC_ALL name a comma locale that is not installed")
        << missing << QStringList{"LANG=" + missing, "LC_ALL=" + missing} << QChar('.');
    QTest::newRow("LANG names an installed comma locale")
        << installed << QStringList{"LANG=" + installed} << QChar(',');
    QTest::newRow("LC_ALL names it over an English LANG")
        << installed << QStringList{"LANG=en_US.UTF-8", "LC_ALL=" + installed} << QChar(',');
    QTest::newRow("LC_NUMERIC names it")
        << installed << QStringList{"LANG=C.UTF-8", "LC_NUMERIC=" + installed} << QChar(',');
    QTest::newRow("C.UTF-8") << "C.UTF-8" << QStringList{"LANG=C.UTF-8", "LC_ALL=C.UTF-8"} << QChar('.');
    QTest::newRow("no locale named") << "C" << QStringList{} << QChar('.');
}

void TestNumberText::panelTextIsReadBackByTheUpdate()
{
    QFETCH(QString, locale);
    QFETCH(QStringList, environment);
    QFETCH(QChar, decimal);
    if (locale.isEmpty())
        QSKIP("no such locale on this system (tools/install-deps.sh generates de_DE.UTF-8)");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        if (name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE") ||
            name.startsWith(QLatin1String("LC_")))
            env.remove(name);
    for (const QString& assignment : environment)
        env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(output + child.readAllStandardError()));

    QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    const QString separators = lines.takeFirst();
    QCOMPARE(lines.size(), 2 + int(std::size(kValues)));
    const QChar other = decimal == QLatin1Char('.') ? QLatin1Char(',') : QLatin1Char('.');
    for (const QString& line : lines) {
        const QStringList f = line.split(QLatin1Char('\t'));
        QVERIFY2(f.size() == 4, qPrintable(line));
        const QString where = separators + ": " + line;
        const double value = f[0].toDouble();
        bool isNumber = false;
        const double readBack = f[2].toDouble(&isNumber);
        QVERIFY2(isNumber, qPrintable(where));
        QVERIFY2(readBack == Rounded(value), qPrintable(where));
        QVERIFY2(f[3].isEmpty(), qPrintable(where));
        // The user's separator, never the other one.
        QVERIFY2(!f[1].contains(other), qPrintable(where));
        if (value != std::trunc(value)) QVERIFY2(f[1].contains(decimal), qPrintable(where));
    }
}

void TestNumberText::bothSeparatorsOfTheSettableFormat()
{
    for (const char decimal : {'.', ','}) {
        platform::ScopedNumberFormat format({decimal, decimal == ',' ? '.' : ','});
        for (const double v : kValues) {
            const Shown s = ShowAndReadBack(v);
            const QString where = QString(QLatin1Char(decimal)) + ": " + s.text;
            QVERIFY2(s.readBack && *s.readBack == Rounded(v), qPrintable(where + " " + s.error));
            QVERIFY2(s.check.isEmpty(), qPrintable(where + " " + s.check));
        }
        // The other separator is refused, in the message the user reads.
        const QString foreign = decimal == ',' ? QStringLiteral("48.8566") : QStringLiteral("48,8566");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, TPhotoUpdater::ParseCoordinate(foreign));
        TUpdateRequest r;
        r.photos = {QStringLiteral("photo.jpg")};
        r.latitude = foreign;
        r.longitude = QStringLiteral("2");
        r.gpsEdited = true;
        const QString own = decimal == ',' ? QStringLiteral("48,8566") : QStringLiteral("48.8566");
        QCOMPARE(TPhotoUpdater::CheckRequest(r), "The latitude \"" + foreign +
                                                     "\" cannot be read in your number format: write it as " + own +
                                                     ".");
    }
}

int main(int argc, char** argv)
{
    if (std::getenv(kChildVariable)) return RunChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestNumberText test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_numbertext.moc"
