// The permission screen as a real window on a private X server: its texts and look against references, the
// buttons by status, the continue rule and the two-second check while the screen is shown.

#include "permissions/PermissionRequestView.h"

#include "coreui/AsyncButton.h"
#include "platform/ui/AlertPresenter.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QWindow>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Status = PermissionStatus;

// Combines Qt's real event loop with a manual clock. Clicks and exposure travel through the X
// server and are waited for with runUntil(), while the periodic check moves on only when a test
// advances clock_.
class PermissionRequestViewOnX : public ::testing::Test {
protected:
    void SetUp() override { pinFonts(); }
    // Runs even when a test stopped at a failed ASSERT, and does nothing if the test has already
    // closed the view.
    void TearDown() override { closeView(); }

    std::shared_ptr<PermissionDataSource> makeSource() {
        PermissionDataSource::Dependencies dependencies;
        dependencies.probe = &probe_;
        dependencies.defaults = defaults_.get();
        dependencies.clock = &clock_;
        dependencies.openURL = [this](const std::string& url) {
            opened_.push_back(url);
        };
        return PermissionDataSource::create(std::move(dependencies));
    }

    PermissionRequestView* show(const std::shared_ptr<PermissionDataSource>& source) {
        // Kept because the test's own source pointer is gone by the time TearDown() needs the
        // check's handle.
        shownSource_ = source;
        view_ = std::make_unique<PermissionRequestView>(source, nullptr, &alerts_);
        PermissionRequestView* view = view_.get();
        view->move(50, 50);
        view->show();
        // Clicks and screen grabs need a window that is really on the server, and show() returns
        // before that.
        EXPECT_TRUE(runUntil([&] { return view->isVisible() && view->windowHandle()->isExposed(); }));
        settleEvents();
        return view;
    }

    /// Destroys the screen and lets the main loop end the check it cancelled: the check sleeps on this
    /// fixture's clock, so it must be over before the clock goes, and nothing of it may be left pending.
    void closeView() {
        if (!view_) {
            return;
        }
        // The handle is copied before the view goes, because destroying the view clears the one in
        // the source.
        const auto check = shownSource_->backgroundCheckTimer();
        view_.reset();
        if (check) {
            EXPECT_TRUE(runUntil([&] { return check->isDone(); }))
                << "a screen that goes away stops its check";
        }
    }

    // Sends a real pointer click through the X server, so its effect arrives later and callers
    // have to wait for it. A failure here ends only this helper, not the test.
    void click(QWidget* widget) { ASSERT_TRUE(clickOnPrivateX(*widget, widget->rect().center())); }

    // Joins title and explanation with a colon, so "Permissions required" and its sentence compare
    // equal to kRequired.
    std::vector<std::string> alertTexts() const {
        std::vector<std::string> texts;
        for (const auto& shown : alerts_.shown()) {
            texts.push_back(shown.alert.messageText + ": " + shown.alert.informativeText);
        }
        return texts;
    }

    FakePermissionProbe probe_;
    // In memory and new for each test, so the step always starts as not completed.
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    ManualClock clock_;
    ScriptedAlertPresenter alerts_;
    std::vector<std::string> opened_;
    std::shared_ptr<PermissionDataSource> shownSource_;
    // Declared last and so destroyed first, while the alerts, clock and probe it works with still
    // exist.
    std::unique_ptr<PermissionRequestView> view_;
};

const std::string kRequired = "Permissions required: Please allow the required permissions to continue";

// Labels without text, such as those that show only a picture, are skipped. The order is that of
// Qt's object tree, not of positions on the screen.
std::vector<QString> labelTexts(const QWidget& view) {
    std::vector<QString> texts;
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            texts.push_back(label->text());
        }
    }
    return texts;
}

TEST_F(PermissionRequestViewOnX, WithNothingGrantedBothRowsAskAndContinueOnlyExplains) {
    auto source = makeSource();
    auto view = show(source);

    EXPECT_EQ(view->size(), PermissionRequestView::kSize);
    EXPECT_EQ(labelTexts(*view),
              (std::vector<QString>{"Welcome to Quorvia for Linux.", "Let's get you up & running.",
                                    "Accessibility", "To capture your mouse movements", "Screen / Display",
                                    "So we can record your screen"}));
    EXPECT_EQ(view->continueButton()->text(), "Continue");
    EXPECT_TRUE(view->accessibilityButton()->isEnabled());
    EXPECT_TRUE(view->screenButton()->isEnabled());
    EXPECT_TRUE(matchesReference(view->grab().toImage(), "permissions", "permissions-nothing-granted"));

    // The answer is scripted before the click that raises the alert, one for each alert.
    alerts_.script("OK");
    click(view->continueButton());
    ASSERT_TRUE(runUntil([&] { return alerts_.shown().size() == 1; }));
    EXPECT_EQ(alertTexts(), std::vector<std::string>{kRequired});
    EXPECT_EQ(alerts_.shown()[0].alert.style, Alert::Style::warning);
    EXPECT_FALSE(source->permissionScreenWasShownToUser());

    // Screen recording alone is not enough.
    source->screenStatus.set(Status::granted);
    // The status was set on the source and not on the probe. As the clock stands still, no refresh
    // comes to overwrite it.
    settleEvents();
    alerts_.script("OK");
    click(view->continueButton());
    ASSERT_TRUE(runUntil([&] { return alerts_.shown().size() == 2; }));
    EXPECT_FALSE(source->permissionScreenWasShownToUser());
    EXPECT_FALSE(source->requiredPermissionsGranted());
}

TEST_F(PermissionRequestViewOnX, AGrantShowsWithinTwoSecondsAndContinueCompletesTheStep) {
    auto source = makeSource();
    auto view = show(source);
    ASSERT_TRUE(source->backgroundCheckTimer().has_value()) << "the check runs while the screen is shown";

    probe_.setAccessibility(true);
    probe_.setScreen(true);
    // This only moves the clock; the sleeping check resumes in the event loop, hence the wait that
    // follows.
    clock_.advance(2s);
    ASSERT_TRUE(runUntil([&] { return source->screenStatus.get() == Status::granted; }));
    settleEvents();
    EXPECT_EQ(source->accessibilityStatus.get(), Status::granted);
    EXPECT_FALSE(view->accessibilityButton()->isEnabled());
    EXPECT_FALSE(view->screenButton()->isEnabled());
    EXPECT_TRUE(matchesReference(view->grab().toImage(), "permissions", "permissions-granted"));

    // A granted row does not respond.
    const int prompts = probe_.accessibilityPrompts();
    // Something that must not happen cannot be waited for, so the events are settled and the
    // prompt count is compared with its earlier value.
    click(view->accessibilityButton());
    settleEvents();
    EXPECT_EQ(probe_.accessibilityPrompts(), prompts);

    // Where the screen says its continue button is, as a person (or the journey test) clicks it.
    const QAbstractButton* proceed = view->continueButton();
    // Ties the published constant to the real layout, mapped from the button into the view, before
    // the click below relies on it.
    EXPECT_EQ(proceed->mapTo(view, proceed->rect().center()), PermissionRequestView::kContinueButtonCentre);
    ASSERT_TRUE(clickOnPrivateX(*view, PermissionRequestView::kContinueButtonCentre));
    ASSERT_TRUE(runUntil([&] { return source->permissionScreenWasShownToUser(); }));
    EXPECT_TRUE(source->requiredPermissionsGranted());
    EXPECT_TRUE(alerts_.shown().empty());
}

TEST_F(PermissionRequestViewOnX, TheRowButtonsRequestAndARejectedScreenOpensTheSettingsPane) {
    auto source = makeSource();
    auto view = show(source);

    // The trust check with its prompt, twice: once to ask, once to read the answer.
    click(view->accessibilityButton());
    ASSERT_TRUE(runUntil([&] { return probe_.accessibilityPrompts() == 2; }));
    click(view->screenButton());
    ASSERT_TRUE(runUntil([&] { return probe_.screenRequests() == 1; }));
    // The button runs its request asynchronously. Waiting for idle makes sure the next click
    // starts a second request and does not fall into the first.
    ASSERT_TRUE(runUntil([&] { return view->screenButton()->state() == AsyncButton::State::idle; }));
    click(view->screenButton());
    ASSERT_TRUE(runUntil([&] { return opened_.size() == 1; }));
    EXPECT_EQ(probe_.screenRequests(), 1) << "only the first request is the system's";
    EXPECT_EQ(opened_[0], PermissionDataSource::kScreenCaptureSettingsURL);

    // "Rejected" on red, and still a way to the settings pane.
    ASSERT_TRUE(runUntil([&] { return view->screenButton()->state() == AsyncButton::State::idle; }));
    source->screenStatus.set(Status::rejected);
    settleEvents();
    // Unlike a granted row, a rejected one stays clickable, since the settings are the way left to
    // change it.
    EXPECT_TRUE(view->screenButton()->isEnabled());
    EXPECT_TRUE(matchesReference(view->grab().toImage(), "permissions", "permissions-rejected"));
    click(view->screenButton());
    ASSERT_TRUE(runUntil([&] { return opened_.size() == 2; }));
    EXPECT_EQ(probe_.screenRequests(), 1);
}

TEST_F(PermissionRequestViewOnX, TheCheckRunsExactlyWhileTheScreenIsShown) {
    auto source = makeSource();
    auto view = show(source);
    // Kept because hiding the view clears the source's handle while the end of this check is still
    // to be observed.
    const auto first = source->backgroundCheckTimer();
    ASSERT_TRUE(first.has_value());

    view->hide();
    EXPECT_FALSE(source->backgroundCheckTimer().has_value());
    // Cancelling only asks the check to stop; it ends in a later turn of the loop.
    ASSERT_TRUE(runUntil([&] { return first->isDone(); }));
    // Hidden, nothing refreshes: a grant shows only once the screen is back.
    probe_.setScreen(true);
    // Two full periods, enough for a check that was still running to pick up the grant.
    clock_.advance(4s);
    settleEvents();
    EXPECT_EQ(source->screenStatus.get(), Status::notRequested);

    view->show();
    ASSERT_TRUE(source->backgroundCheckTimer().has_value());
    // The clock has not moved since the view came back, so the grant comes from the refresh a new
    // check makes at its start.
    ASSERT_TRUE(runUntil([&] { return source->screenStatus.get() == Status::granted; }));

    const auto second = source->backgroundCheckTimer();
    closeView();
    EXPECT_FALSE(source->backgroundCheckTimer().has_value());
    // No wait is needed, as closeView() has already run the loop until this check was done.
    EXPECT_TRUE(second->isDone());
}

} // namespace
} // namespace qv
