#include "support/ui/QtTestApp.h"

#include "platform/async/MainExecutor.h"
#include "platform/ui/QtMainExecutor.h"
#include "support/XvfbSession.h"

#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPoint>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace qv {
namespace {

const XvfbSession* runningServer = nullptr;

int runWithApplication(int argc, char** argv, bool waitForWindowManager) {
    QApplication app(argc, argv);
    QtMainExecutor executor(&app);
    MainExecutor::Scope scope(executor);
    if (waitForWindowManager) {
        // The window manager announces itself before it is ready to map windows; a probe window shown until
        // it is exposed keeps the first test's windows from racing its start.
        QWidget probe;
        probe.setGeometry(0, 0, 10, 10);
        probe.show();
        if (!runUntil([&] { return probe.windowHandle() && probe.windowHandle()->isExposed(); },
                      std::chrono::seconds(60))) {
            std::fprintf(stderr, "the window manager mapped no window within a minute\n");
            return 1;
        }
    }
    const int status = RUN_ALL_TESTS();
    // Views replaced while a test turned the loop by hand wait for a deferred delete; they go now, while the
    // executor their timers post to still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}

} // namespace

int runTestsOffscreen(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return runWithApplication(argc, argv, false);
}

int runTestsOnPrivateX(int argc, char** argv, XvfbOptions options,
                       const std::function<bool(const XvfbSession&)>& prepare) {
    ::testing::InitGoogleTest(&argc, argv);
    XvfbSession server(options);
    if (prepare && !prepare(server)) {
        std::fprintf(stderr, "the private X server could not be prepared\n");
        return 1;
    }
    runningServer = &server;
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const int result = runWithApplication(argc, argv, true);
    runningServer = nullptr;
    return result;
}

const XvfbSession& privateX() {
    return *runningServer;
}

bool clickOnPrivateX(const QWidget& widget, QPoint point) {
    // What the program asked of the X server (a window made click-through, moved or shown) waits in Qt's
    // buffer until its event loop runs, which it does not while xdotool runs: send it, and wait for the
    // server to have done it, so the click meets the windows as the program left them.
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        std::free(
            xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
    }
    const QWidget& window = *widget.window();
    const QPoint inWindow = widget.mapTo(&window, point);
    // No --sync: it waits for the pointer to move, which it never does when it is there already (a second
    // click on the same button), until xdotool gives up 15 s later. The move and the click travel in order on
    // one connection, so the click lands where the pointer was moved.
    return privateX().run({"xdotool", "mousemove", "--window", std::to_string(window.winId()),
                           std::to_string(inWindow.x()), std::to_string(inWindow.y()), "click", "1"}) == 0;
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
