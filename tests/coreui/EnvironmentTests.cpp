/*
 * Covers values attached to widgets and the way errors become alerts. A value is looked up from a
 * widget through its ancestors, the nearest setter winning, and a default applies where none was
 * set. The error tests fix which message an exception gives, then follow an ErrorState that
 * errorAware ties to an alert: setting an error opens the alert, and closing it clears the error
 * so that the next one can show.
 */
#include "coreui/Environment.h"

#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"
#include "support/ui/QtTestApp.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

// An error whose description can be a text, an empty text or missing, as these lead to different
// messages. The base class text "described" should never appear in an alert.
struct Described final : std::runtime_error, LocalizedError {
    explicit Described(std::optional<std::string> text)
        : std::runtime_error("described"), text_(std::move(text)) {}
    std::optional<std::string> errorDescription() const override { return text_; }
    std::optional<std::string> text_;
};

class EnvironmentEntries : public ::testing::Test {
protected:
};

TEST_F(EnvironmentEntries, DefaultsAndTheNearestSetterWins) {
    QWidget root;
    auto* middle = new QWidget(&root);
    auto* leaf = new QWidget(middle);
    auto values = EnvironmentValues::of(leaf);
    EXPECT_EQ(values.apiService, nullptr);
    EXPECT_EQ(values.projectService, nullptr);
    EXPECT_EQ(values.errorAlertTitle, "Error");
    // The defaults must be real callables, as calling an empty std::function would throw.
    values.dismissPanel(); // does nothing, and is callable
    values.hidePanelFull();

    int dismissed = 0;
    setEnvironment<DismissPanelKey>(&root, [&] { dismissed += 1; });
    setErrorAlertTitle(&root, "Upload failed");
    setErrorAlertTitle(middle, "Sign-in failed");
    EXPECT_EQ(environment<ErrorAlertTitleKey>(leaf), "Sign-in failed");
    // A setter affects its own widget and those below it: the title set on middle does not reach
    // root.
    EXPECT_EQ(environment<ErrorAlertTitleKey>(&root), "Upload failed");
    // The action set on root is found from leaf, past middle, which sets none.
    environment<DismissPanelKey>(leaf)();
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(environment<RestartKey>(leaf) != nullptr, true);
    EXPECT_EQ(logoGlyph, "\xE3\x83\x84");
}

TEST_F(EnvironmentEntries, AlertMessageUsesADescriptionWhenPresentEvenEmpty) {
    EXPECT_EQ(errorAlertMessage(std::make_exception_ptr(Described("Camera is busy"))), "Camera is busy");
    // An empty description still counts as present, so the general message does not replace it.
    EXPECT_EQ(errorAlertMessage(std::make_exception_ptr(Described(""))), "");
    EXPECT_EQ(errorAlertMessage(std::make_exception_ptr(Described(std::nullopt))), "Something went wrong");
    // The what() text of an ordinary exception is kept from the user.
    EXPECT_EQ(errorAlertMessage(std::make_exception_ptr(std::runtime_error("internal detail"))),
              "Something went wrong");
    EXPECT_EQ(errorAlertMessage(std::make_exception_ptr(Error("APIService", 401, "Your session expired"))),
              "Your session expired");
}

TEST_F(EnvironmentEntries, ErrorAwareShowsOneAlertAndDismissalClearsTheError) {
    ScriptedAlertPresenter alerts;
    QWidget window;
    auto* view = new QWidget(&window);
    ErrorState error;
    errorAware(view, &error, &alerts);       // no title set above: "Error"
    setErrorAlertTitle(&window, "Too late"); // read when installed, not later

    error.setError(std::make_exception_ptr(Described("Microphone unavailable")));
    // While an alert is open, a further error neither opens a second alert nor changes the text of
    // the first.
    error.setError(std::make_exception_ptr(Described("second while shown")));
    ASSERT_EQ(alerts.shown().size(), 1u);
    const Alert shown = alerts.shown()[0].alert;
    EXPECT_EQ(shown.messageText, "Error");
    EXPECT_EQ(shown.informativeText, "Microphone unavailable");
    EXPECT_EQ(shown.buttons, std::vector<std::string>{"OK"});
    // The alert is attached to the window that contains the view, not to the view itself.
    EXPECT_EQ(alerts.shown()[0].sheetParent, &window);
    EXPECT_TRUE(error.hasError());

    ASSERT_TRUE(alerts.answer("OK"));
    EXPECT_FALSE(error.hasError());
    // The first error is cleared by now, so this one must open a new alert.
    error.setError(std::make_exception_ptr(std::runtime_error("x")));
    ASSERT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(alerts.shown()[1].alert.informativeText, "Something went wrong");
    alerts.dismiss(2); // dismissed without a button: cleared as well
    EXPECT_FALSE(error.hasError());
}

} // namespace
} // namespace qv
