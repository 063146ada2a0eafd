// Vellimap: shows where JPEG photos were taken and lets the user change it.
#include "app/appwindows.h"
#include "app/mainwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// The browser engine refuses to start its sandbox as root, and ends the program
// instead. Run as root, the map comes without the sandbox, and the user is told so.
void AllowBrowserAsRoot() {
#ifndef _WIN32
    if (::geteuid() != 0) return;
    const char* set = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    if (set && *set && std::string_view(set) != "0") return;
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    std::fputs("vellimap: running as root, so the map's browser runs without its sandbox "
               "(the browser engine cannot start the sandbox for root); run as an ordinary user to keep it.\n",
               stderr);
#endif
}

} // namespace

int main(int argc, char** argv) {
    AllowBrowserAsRoot(); // before anything starts the browser engine
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    SetUpApplicationLook();

    TAppWindows windows = CreateAppWindows();
    QObject::connect(windows.form1.get(), &TForm1::closed, &app, &QCoreApplication::quit);
    windows.form1->show();
    return app.exec();
}
