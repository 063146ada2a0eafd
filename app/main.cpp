#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName("Vellimap");
    QMainWindow window;
    window.setWindowTitle("Vellimap");
    auto* label = new QLabel("Vellimap: the main window is being built.");
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.resize(640, 400);
    window.show();
    return app.exec();
}
