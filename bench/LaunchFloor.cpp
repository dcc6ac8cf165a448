// The floor of the launch benchmark: the least a Qt Widgets program does to show one window like the app's
// first one, the widget: titled "Widget", frameless and translucent (it draws its own chrome), at the size
// the app shows it (given as WxH, 240x383 when none is). Runs until it is told to quit.

#include <QApplication>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 240;
    int height = 383;
    if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: qv_launch_floor [WxH]\n");
        return 2;
    }
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setWindowTitle(QStringLiteral("Widget"));
    window.setFixedSize(width, height);
    window.show();
    return QApplication::exec();
}
