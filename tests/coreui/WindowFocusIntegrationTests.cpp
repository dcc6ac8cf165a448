#include "coreui/WindowID.h"

#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"
#include "support/ui/QtTestApp.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>

namespace qv {
namespace {

// Whether the window manager has recorded `window` as the active one (the root's _NET_ACTIVE_WINDOW), read on
// Qt's own connection. The manager activates a window by focusing it and by sending it WM_TAKE_FOCUS, which
// Qt answers by focusing the window once more; it records the activation after both, so once this answers
// yes, that message is ahead of the reply on Qt's connection and the next turns of the loop handle it.
bool managerRecordsActive(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* xcb = x11 ? x11->connection() : nullptr;
    if (!xcb) {
        return false;
    }
    static const xcb_atom_t activeAtom = [xcb] {
        auto* reply = xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_NONE);
        std::free(reply);
        return atom;
    }();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    auto* reply = xcb_get_property_reply(
        xcb, xcb_get_property(xcb, 0, root, activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    bool active = false;
    if (reply && xcb_get_property_value_length(reply) == 4) {
        active = *static_cast<xcb_window_t*>(xcb_get_property_value(reply)) ==
                 static_cast<xcb_window_t>(window.winId());
    }
    std::free(reply);
    return active;
}

TEST(WindowFocusOnX, FocusWindowActivatesThisProcessWindowAndLeavesAKeyWindowInPlace) {
    QWidget main;
    setWindowIdentifier(&main, WindowID::main);
    main.setGeometry(80, 80, 300, 200);
    QWidget settings;
    setWindowIdentifier(&settings, WindowID::settings);
    settings.setGeometry(420, 80, 300, 200);
    main.show();
    settings.show();
    // The window manager focuses a window as it maps it: under load the second map can come after the
    // activation below and take the focus back, so both are mapped first.
    ASSERT_TRUE(
        runUntil([&] { return main.windowHandle()->isExposed() && settings.windowHandle()->isExposed(); }));
    settleEvents();
    main.activateWindow();
    // Under load Qt can see the focus before it has read the manager's WM_TAKE_FOCUS, whose late answer would
    // take the focus back from the next window: the activation is over only once the manager has recorded it.
    ASSERT_TRUE(runUntil([&] { return main.isActiveWindow() && managerRecordsActive(main); }));
    settleEvents();

    focusWindow(WindowID::settings);
    ASSERT_TRUE(runUntil([&] { return settings.isActiveWindow(); }));
    focusWindow(WindowID::settings); // already key: nothing changes
    settleEvents();
    EXPECT_TRUE(settings.isActiveWindow());
    focusWindow(WindowID::uploads); // none: nothing happens
    EXPECT_TRUE(settings.isActiveWindow());
}

TEST(WindowFocusOnX, SharedControlsAsAPersonSeesThem) {
    // A panel of the shared controls, grabbed from the real server for a person to look at.
    QWidget panel;
    panel.setWindowTitle("Shared controls");
    auto* column = new QVBoxLayout(&panel);
    auto* record = new StyledButton(ButtonStyle::recordButton(), "Start Recording");
    column->addWidget(record);
    auto* row = new QHBoxLayout;
    auto* pause = new StyledButton(ButtonStyle::miniControlButton(QColor(40, 40, 46), Qt::white, 28));
    pause->setIcon(IconProvider::icon("pause.fill"));
    auto* stop = new StyledButton(ButtonStyle::miniControlButtonSmall(Palette::customRed(), Qt::white, 28));
    stop->setIcon(IconProvider::icon("stop.fill"));
    row->addWidget(pause);
    row->addWidget(stop);
    row->addWidget(new StyledButton(ButtonStyle::overlayButton(Palette::customGreen(), Qt::white), "Allow"));
    row->addWidget(new StyledButton(ButtonStyle::updateResButton(), "1080p"));
    row->addStretch(1);
    column->addLayout(row);
    auto* face = new QLabel;
    face->setPixmap(Palette::faceIcon().pixmap(48, 48));
    column->addWidget(new CenteredLabeledContent(new QLabel("Camera"), face));
    auto* loading = new AsyncButton("Grant access", []() -> Task<void> { co_return; });
    column->addWidget(loading);
    panel.setStyleSheet("background: #1f1f24; color: white;");
    panel.resize(420, 220);
    panel.show();
    ASSERT_TRUE(runUntil([&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    settleEvents();
    EXPECT_EQ(record->height(), 44);
    EXPECT_EQ(stop->size(), QSize(28, 28));
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) {
        const QPixmap shot = panel.screen()->grabWindow(panel.winId());
        shot.save(QString::fromStdString((std::filesystem::path(dir) / "shared-controls.png").string()));
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
