/*
 * Exercises tagging windows with an identifier, finding and hiding them by it, and watching them
 * open and close, all on real QWidget windows. Tests create windows through the fixture, which
 * owns them, and then call the free functions or the shared WindowObserver on them. That observer
 * outlives a single test, so its count is compared with an earlier reading and not with a fixed
 * number. Activation is simulated by sending WindowActivate events directly, which runs the open
 * handlers at a known point.
 */
#include "coreui/WindowID.h"

#include "support/ui/QtTestApp.h"

#include <memory>

#include <QApplication>
#include <QCloseEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

class WindowIDs : public ::testing::Test {
protected:
    // Destroys the windows first and turns the event loop afterwards, so events left over from
    // them are handled here and not in the next test.
    void TearDown() override {
        windows_.clear();
        settleEvents();
    }
    // The returned pointer is borrowed: windows_ owns the widget, and it stays valid while the
    // vector grows because only the unique_ptrs move. Passing nullopt leaves the window without an
    // identifier.
    QWidget* window(std::optional<WindowID> id, bool show = true) {
        auto widget = std::make_unique<QWidget>();
        if (id) {
            setWindowIdentifier(widget.get(), *id);
        }
        widget->resize(120, 80);
        if (show) {
            widget->show();
        }
        windows_.push_back(std::move(widget));
        return windows_.back().get();
    }
    std::vector<std::unique_ptr<QWidget>> windows_;
};

TEST(WindowIDRawValues, OnlyTheExactRawValuesParse) {
    EXPECT_EQ(windowIDFromRawValue("main-window"), WindowID::main);
    EXPECT_EQ(windowIDFromRawValue("info-window"), WindowID::information);
    EXPECT_EQ(windowIDFromRawValue("selection-overlay"), WindowID::selectionOverlay);
    // Near misses: enumerator names in place of raw values, other capitals, a leading space and an
    // empty text. Parsing therefore neither trims nor folds case.
    for (const char* text : {"main", "Main-Window", "information", "selectionView", " settings", ""}) {
        EXPECT_FALSE(windowIDFromRawValue(text)) << text;
    }
    EXPECT_EQ(rawValue(WindowID::selectionView), "selection-view");
}

TEST_F(WindowIDs, FindActsOnTheFirstOfTheListAndHiddenWindowsStayListed) {
    window(WindowID::main, false); // never shown: no platform window, not in the list
    QWidget* other = window(WindowID::uploads);
    QWidget* first = window(WindowID::settings);
    QWidget* second = window(WindowID::settings);
    EXPECT_EQ(findWindow(WindowID::settings), first);
    EXPECT_EQ(findWindow(WindowID::uploads), other);
    EXPECT_EQ(findWindow(WindowID::main), nullptr);
    EXPECT_EQ(findWindow(WindowID::auth), nullptr);

    hideWindow(WindowID::settings);
    // Hiding works through opacity and touches only the first match; the second window with the
    // same identifier stays opaque.
    EXPECT_EQ(first->windowOpacity(), 0.0);
    EXPECT_EQ(second->windowOpacity(), 1.0);
    EXPECT_EQ(findWindow(WindowID::settings), first) << "a transparent window is still listed";
    hideWindow(WindowID::auth); // missing: nothing happens

    EXPECT_FALSE(isSelectionWindowOpen());
    QWidget* overlay = window(WindowID::selectionOverlay);
    EXPECT_TRUE(isSelectionWindowOpen());
    // hide() keeps the platform window that show() created, unlike the never shown window at the
    // top of this test.
    overlay->hide();
    EXPECT_TRUE(isSelectionWindowOpen()) << "hidden, not closed: still open";
}

TEST_F(WindowIDs, ObservingTwiceKeepsOneEntryWithTheNewerHandlersUntilClose) {
    QWidget* target = window(WindowID::settings);
    std::vector<std::string> calls;
    auto& observer = WindowObserver::shared();
    observer.observe(
        target, [&](QWidget*) { calls.push_back("open1"); }, [&](QWidget*) { calls.push_back("close1"); });
    observer.observe(
        target, [&](QWidget*) { calls.push_back("open2"); }, nullptr);
    EXPECT_TRUE(observer.isObserving(target));
    const std::size_t count = observer.count();

    // One event object is sent twice to show that the open handler runs on every activation, not
    // just the first.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(target, &activate);
    QApplication::sendEvent(target, &activate);
    EXPECT_EQ(calls, (std::vector<std::string>{"open2", "open2"}));
    EXPECT_EQ(observer.count(), count);

    // Replaces both handlers again, so close() below must reach close3 and neither of the earlier
    // ones.
    observer.observe(target, nullptr, [&](QWidget* closing) {
        EXPECT_EQ(closing, target);
        calls.push_back("close3");
    });
    target->close();
    EXPECT_FALSE(observer.isObserving(target));
    QApplication::sendEvent(target, &activate); // no entry: nothing runs
    EXPECT_EQ(calls, (std::vector<std::string>{"open2", "open2", "close3"}));
}

TEST_F(WindowIDs, AccessorCallsBackOnlyForAViewInACreatedWindow) {
    QWidget* shown = window(WindowID::main);
    auto* view = new QWidget(shown);
    std::vector<std::string> opened;
    onWindowOpenClose(
        view, [&](QWidget*) { opened.push_back("shown"); }, nullptr);

    // Without show() this window has no platform window when the deferred registration looks for
    // one.
    QWidget* unshown = window(std::nullopt, false);
    auto* hiddenView = new QWidget(unshown);
    onWindowOpenClose(
        hiddenView, [&](QWidget*) { opened.push_back("unshown"); }, nullptr);

    EXPECT_FALSE(WindowObserver::shared().isObserving(shown)) << "only on the next turn of the loop";
    settleEvents();
    EXPECT_TRUE(WindowObserver::shared().isObserving(shown));
    EXPECT_FALSE(WindowObserver::shared().isObserving(unshown));
    unshown->show(); // too late: no retry
    settleEvents();
    EXPECT_FALSE(WindowObserver::shared().isObserving(unshown));

    opened.clear(); // the platform may have activated the shown window meanwhile
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(shown, &activate);
    EXPECT_EQ(opened, std::vector<std::string>{"shown"});
}

TEST_F(WindowIDs, ADestroyedWindowLeavesNoEntry) {
    QWidget* target = window(WindowID::uploads);
    WindowObserver::shared().observe(
        target, [](QWidget*) {}, [](QWidget*) {});
    // From here on target dangles: it may serve as an address to look up, but must not be
    // dereferenced.
    windows_.clear();
    EXPECT_FALSE(WindowObserver::shared().isObserving(target));
}

} // namespace
} // namespace qv
