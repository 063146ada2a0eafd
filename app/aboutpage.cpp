#include "app/aboutpage.h"

#include "app/appdialogs.h"
#include "update/updatecheck.h"

#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The program's picture: a map pin over a sketch of a photo, drawn here so the
// program carries no image file for it.
QPixmap AboutPicture()
{
    QPixmap pixmap(257, 265);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, 265);
    sky.setColorAt(0, QColor(0x2b, 0x5d, 0x8c));
    sky.setColorAt(1, QColor(0x9c, 0xc7, 0xe8));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRoundedRect(QRectF(8, 40, 241, 185), 14, 14);

    // Hills of the photo.
    QPainterPath hills;
    hills.moveTo(8, 190);
    hills.cubicTo(70, 130, 120, 170, 160, 150);
    hills.cubicTo(200, 130, 230, 160, 249, 150);
    hills.lineTo(249, 211);
    hills.quadTo(249, 225, 235, 225);
    hills.lineTo(22, 225);
    hills.quadTo(8, 225, 8, 211);
    hills.closeSubpath();
    p.setBrush(QColor(0x3f, 0x8f, 0x4f));
    p.drawPath(hills);

    // The pin.
    QPainterPath pin;
    pin.moveTo(128, 200);
    pin.cubicTo(100, 150, 84, 130, 84, 100);
    pin.arcTo(QRectF(84, 56, 88, 88), 180, -180);
    pin.cubicTo(172, 130, 156, 150, 128, 200);
    pin.closeSubpath();
    p.setBrush(QColor(0xd9, 0x3a, 0x2b));
    p.setPen(QPen(Qt::white, 4));
    p.drawPath(pin);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(128, 100), 16, 16);

    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(26);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(0x20, 0x20, 0x20));
    p.drawText(QRectF(0, 228, 257, 37), Qt::AlignCenter, QStringLiteral("Vellimap"));
    return pixmap;
}

QLabel* CentredLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

QString Taboutpage::OpenStreetMapCopyrightUrl() { return QStringLiteral("https://www.openstreetmap.org/copyright"); }

QString Taboutpage::SiteUrl() { return QString::fromStdString(update::UpdateSiteUrl()) + QLatin1Char('/'); }

Taboutpage::Taboutpage(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("aboutpage"));
    setWindowTitle(QStringLiteral("About Vellimap"));
    // A tool window whose title bar offers only the close button.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(346, 473);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);

    Image1 = new QLabel(this);
    Image1->setPixmap(AboutPicture());
    Image1->setAlignment(Qt::AlignCenter);

    version = CentredLabel(QStringLiteral("version"), this);
    QFont versionFont = font;
    versionFont.setPixelSize(16);
    versionFont.setBold(true);
    version->setFont(versionFont);

    NxHtmlLabel1 = CentredLabel(
        QStringLiteral("Maps and Reverse Geo Coding provided by OpenStreetMap\u00A9 OpenStreetMap contributors"), this);
    NxHtmlLabel1->setWordWrap(true);
    NxHtmlLabel1->setCursor(Qt::PointingHandCursor);
    NxHtmlLabel1->installEventFilter(this);

    QFont bold = font;
    bold.setBold(true);
    // The notice of the program's licence (LICENSE): GPL version 3 or later.
    sLabel2 = CentredLabel(QStringLiteral("\u00A9 The Vellimap developers. Free software under the GNU General "
                                          "Public License, version 3 or later, with no warranty."),
                           this);
    sLabel2->setFont(bold);
    sLabel2->setWordWrap(true);

    sLabel3 = CentredLabel(QUrl(SiteUrl()).host(), this);
    sLabel3->setFont(bold);
    sLabel3->setCursor(Qt::PointingHandCursor);
    sLabel3->installEventFilter(this);

    sButton1 = new QPushButton(this);
    showChecking(false);
    sButton1->setFont(bold);
    connect(sButton1, &QPushButton::clicked, this, &Taboutpage::sButton1Click);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Image1);
    layout->addWidget(version);
    layout->addWidget(NxHtmlLabel1);
    layout->addWidget(sLabel2);
    layout->addWidget(sLabel3);
    layout->addWidget(sButton1, 0, Qt::AlignHCenter);
}

void Taboutpage::showAbout(const QString& versionText)
{
    version->setText(versionText);
    show();
    raise();
    activateWindow();
}

bool Taboutpage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == NxHtmlLabel1) {
            NxHtmlLabel1Click();
            return true;
        }
        if (watched == sLabel3) {
            sLabel3Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void Taboutpage::NxHtmlLabel1Click() { appdialogs::OpenUrl(QUrl(OpenStreetMapCopyrightUrl())); }

void Taboutpage::sLabel3Click() { appdialogs::OpenUrl(QUrl(SiteUrl())); }

void Taboutpage::showChecking(bool checking)
{
    sButton1->setText(checking ? QStringLiteral("Checking for updates\u2026") : QStringLiteral("Check for Updates"));
    sButton1->setEnabled(!checking);
}

void Taboutpage::sButton1Click()
{
    if (checkforupdates) checkforupdates();
}
