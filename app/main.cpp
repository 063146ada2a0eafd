// Vellimap: shows where JPEG photos were taken and lets the user change it.
#include "app/appwindows.h"
#include "app/mainwindow.h"

#include <QApplication>

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    SetUpApplicationLook();

    TAppWindows windows = CreateAppWindows();
    QObject::connect(windows.form1.get(), &TForm1::closed, &app, &QCoreApplication::quit);
    windows.form1->show();
    return app.exec();
}
