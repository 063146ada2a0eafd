#include "app/appwindows.h"

#include "app/aboutpage.h"
#include "app/bigmap.h"
#include "app/mainwindow.h"
#include "app/updatemodule.h"

#include <QApplication>
#include <QFile>
#include <QStyleFactory>

TAppWindows::TAppWindows() = default;
TAppWindows::~TAppWindows() {
    reset();
}
TAppWindows::TAppWindows(TAppWindows&&) noexcept = default;
TAppWindows& TAppWindows::operator=(TAppWindows&& other) noexcept {
    if (this != &other) {
        reset();
        form1 = std::move(other.form1);
        bigmap = std::move(other.bigmap);
        aboutpage = std::move(other.aboutpage);
        updatemodule = std::move(other.updatemodule);
    }
    return *this;
}

void TAppWindows::reset() {
    // The map window talks to the main window, and the dialogs are the main
    // window's children: all of them go before it.
    bigmap.reset();
    updatemodule.reset();
    aboutpage.reset();
    form1.reset();
}

TAppWindows CreateAppWindows() {
    TAppWindows w;
    w.form1 = std::make_unique<TForm1>();
    w.bigmap = std::make_unique<Tbigmap>(w.form1.get());
    w.bigmap->showMinimized();
    w.aboutpage = std::make_unique<Taboutpage>(w.form1.get());
    w.updatemodule = std::make_unique<Tupdatemodule>(w.form1.get());
    w.form1->setWindows(w.bigmap.get(), w.aboutpage.get(), w.updatemodule.get());
    return w;
}

static void RegisterLookResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(vellimap);
        return true;
    }();
    Q_UNUSED(registered);
}

void SetUpApplicationLook() {
    RegisterLookResources();
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    QFile sheet(QStringLiteral(":/vellimap/vellimap.qss"));
    if (sheet.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    QApplication::setApplicationName(QStringLiteral("Vellimap"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vellimap/icons/vellimap.svg")));
}
