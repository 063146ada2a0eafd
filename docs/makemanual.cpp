// Makes the user guide's PDF from its Markdown source at build time, with Qt's
// own text layout: vellimap-manual SOURCE.md TARGET.pdf
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char** argv)
{
    // Fonts come from the platform; the build runs it without a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vellimap-manual SOURCE.md TARGET.pdf\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QTextDocument document;
    document.setMarkdown(QString::fromUtf8(source.readAll()));
    QFont font = document.defaultFont();
    font.setPointSize(10);
    document.setDefaultFont(font);
    document.setDefaultStyleSheet(QStringLiteral("table { border-collapse: collapse; }"));

    // Written beside the target and renamed, so that a failed run leaves no
    // half-written guide that the build would take as up to date.
    const QString target = QString::fromLocal8Bit(argv[2]);
    const QString part = target + QStringLiteral(".part");
    {
        QPdfWriter pdf(part);
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
        pdf.setTitle(QStringLiteral("Vellimap user guide"));
        pdf.setCreator(QStringLiteral("Vellimap"));
        document.print(&pdf);
    }
    QFile::remove(target);
    if (QFileInfo(part).size() == 0 || !QFile::rename(part, target)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
