// A stand-in for the installed program in the install-on-quit test: started by the relaunch, it shows a
// window on the display it was given and, once the window is on screen, writes where it runs from and the
// version file beside it to the file named by QV_UPDATE_PROBE_MARKER.

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const char* marker = std::getenv("QV_UPDATE_PROBE_MARKER");
    if (!marker) {
        return 2;
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::string version;
    std::getline(std::ifstream(self.parent_path() / "bundle" / "VERSION"), version);
    QLabel window(QString::fromStdString("Quorvia " + version));
    window.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.windowHandle() && window.windowHandle()->isExposed()) {
            const std::string temporary = std::string(marker) + ".part";
            std::ofstream(temporary) << self.string() << "\n" << version << "\n";
            std::filesystem::rename(temporary, marker);
            app.quit();
        }
    });
    poll.start(20);
    return app.exec();
}
