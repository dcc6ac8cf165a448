#include "support/ui/QtTestApp.h"

#include "support/XvfbSession.h"

#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

QApplication* makeApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "quorvia-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

} // namespace

QtTestApp& QtTestApp::instance() {
    static QtTestApp* app = new QtTestApp;
    return *app;
}

QtTestApp::QtTestApp() : executor_(makeApplication()), scope_(executor_) {}

namespace {
const XvfbSession* runningServer = nullptr;
} // namespace

int runTestsOnPrivateX(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    XvfbSession server(XvfbOptions{1280, 800, true});
    runningServer = &server;
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        QtMainExecutor executor(&app);
        MainExecutor::Scope scope(executor);
        result = RUN_ALL_TESTS();
    }
    runningServer = nullptr;
    return result;
}

const XvfbSession& privateX() {
    return *runningServer;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!done()) {
            QThread::msleep(1);
        }
    }
    return true;
}

void settleEvents() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

std::filesystem::path grabToFile(QWidget* widget, const std::filesystem::path& path) {
    widget->grab().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

} // namespace qv
