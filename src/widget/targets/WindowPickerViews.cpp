#include "widget/targets/WindowPickerViews.h"

#include <QPointer>

#include "platform/base/Error.h"
#include "platform/capture/X11Connection.h"
#include "platform/desktop/WorkspaceWatcher.h"
#include "platform/ui/PickerOverlayWindow.h"
#include "platform/ui/WindowLayer.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/HoverTracking.h"

namespace qv {
namespace {

QRect toQRect(const Rect& rect) {
    return QRect(int(rect.origin.x), int(rect.origin.y), int(rect.size.width), int(rect.size.height));
}

QString bannerText(CaptureKind kind) {
    switch (kind) {
    case CaptureKind::display:
        return QStringLiteral("Click a display to record it · Space: draw an area · Esc: cancel");
    case CaptureKind::window:
        return QStringLiteral("Click a window to record it · Space: draw an area · Esc: cancel");
    case CaptureKind::region:
        return QStringLiteral("Drag to draw the area to record · Esc: cancel");
    }
    return {};
}

class QtPickerWindow : public PickerWindow {
public:
    explicit QtPickerWindow(PickerOverlayWindow* window) : window_(window) {}
    ~QtPickerWindow() override { close(); }

    void setFrame(const Rect& frame) override {
        if (window_) {
            window_->setFrame(toQRect(frame));
        }
    }
    void setLabel(const std::string& label) override {
        if (window_ && window_->style() == PickerOverlayWindow::Style::outline) {
            window_->setText(QString::fromStdString(label));
        }
    }
    void setLevel(int level) override {
        if (window_) {
            setWindowLevel(window_, level);
        }
    }
    // The windows always let the pointer through: the pick takes clicks through its grab.
    void setIgnoresMouseEvents(bool) override {}
    void setVisible(bool visible) override {
        if (window_) {
            window_->setVisible(visible);
        }
    }
    void orderFront() override {
        if (window_) {
            window_->show();
            window_->raise();
        }
    }
    void close() override {
        if (window_) {
            window_->close();
            delete window_.data();
        }
    }

private:
    QPointer<PickerOverlayWindow> window_;
};

class QtPickerViews : public PickerViews {
public:
    std::unique_ptr<PickerWindow> makeSelectOverlay(const ScreenDescription&, CaptureKind kind) override {
        auto* window = new PickerOverlayWindow(PickerOverlayWindow::Style::banner,
                                               QStringLiteral("QuorviaSelectionOverlay"),
                                               QStringLiteral("selection-overlay"));
        window->setText(bannerText(kind));
        return std::make_unique<QtPickerWindow>(window);
    }
    std::unique_ptr<PickerWindow> makeHighlight(CaptureKind) override {
        auto* window = new PickerOverlayWindow(PickerOverlayWindow::Style::outline,
                                               QStringLiteral("QuorviaSelectionHighlight"),
                                               QStringLiteral("selection-highlight"));
        return std::make_unique<QtPickerWindow>(window);
    }
};

} // namespace

std::shared_ptr<PickerViews> makePickerWindows() {
    return std::make_shared<QtPickerViews>();
}

WindowPickerServices x11PickerPlatform(std::string display, Executor& mainExecutor) {
    WindowPickerServices services;
    services.screens = [] {
        return QtCaptureWindowLayer().screens();
    };
    services.visibleFrame = [display](const ScreenDescription& screen) {
        return visibleFrameOnX(display, screen);
    };
    services.isWindowFullScreen = [display](std::uint32_t windowID) {
        return isWindowFullScreenOnX(display, windowID);
    };
    services.clickInterception = x11ClickInterception(display, mainExecutor);
    services.observeWorkspaceChanges = [display](std::function<void()> onChange) {
        try {
            std::shared_ptr<WorkspaceWatcher> watcher = WorkspaceWatcher::open(display, std::move(onChange));
            // Dropping the token drops the watcher with it.
            return ObserverToken([watcher] {});
        } catch (const Error&) {
            return ObserverToken();
        }
    };
    services.keyMonitor = XInputKeyEventTap::factory(display, mainExecutor);
    services.views = makePickerWindows();
    services.icons = &IconCache::shared();
    services.windowList = &WindowListCache::shared();
    services.notifications = &NotificationCenter::defaultCenter();
    services.activateApplication = [display](pid_t, std::uint32_t windowID) {
        activateWindowOnX(display, windowID);
    };
    services.mainExecutor = &mainExecutor;
    services.clock = &Clock::system();
    return services;
}

void activateWindowOnX(const std::string& display, std::uint32_t windowID) {
    try {
        X11Connection x11(display);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = windowID;
        message.type = x11.atom("_NET_ACTIVE_WINDOW");
        message.data.data32[0] =
            2; // source: a pager, which window managers obey without focus-stealing checks
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(x11.get(), 0, x11.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(x11.get());
    } catch (const Error&) {
        // Nothing to activate without the display.
    }
}

} // namespace qv
