// The floor of the launch benchmark: the least a Qt Widgets program does to show one window, with the title
// and size of the app's widget window. Runs until it is told to quit.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Widget"));
    window.setFixedSize(320, 120);
    window.show();
    return QApplication::exec();
}
