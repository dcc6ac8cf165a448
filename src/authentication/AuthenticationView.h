#pragma once

// The sign-in screen that the widget window shows while nobody is signed in.

#include <functional>
#include <memory>
#include <string>

#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

namespace qv {

class AlertPresenter;
class AsyncButton;
class AuthenticationDataSource;

/// The logo over one button. The button opens the website's sign-in page in the browser, then reads
/// "Opening <browser> window..." for as long as the screen lives (pressing it again opens the page again).
/// The sign-in itself completes through the link the website sends back. Main thread.
class AuthenticationView final : public QWidget {
public:
    /// The screen is exactly this size.
    static constexpr QSize kSize{512, 512};
    /// The centre of the sign-in button in the screen: the vertically centred stack of the 150-point logo,
    /// the 86-point gap and the button's 60-point plate. An automated run (tools/headless-run) clicks here.
    static constexpr QPoint kSignInButtonCentre{256, 374};

    struct Actions {
        /// Opens the sign-in page (APIService::openLoginPage). Main thread.
        std::function<void()> openLoginPage;
        /// The browser's name for the label; defaultBrowserName() when empty. Run off the main thread.
        std::function<std::string()> browserName;
    };

    /// The screen of the application's sign-in state: its backend client opens the page.
    static Actions actionsFor(std::shared_ptr<AuthenticationDataSource> source);

    explicit AuthenticationView(Actions actions, QWidget* parent = nullptr, AlertPresenter* alerts = nullptr);

    /// The button has been pressed and the sign-in page opened.
    bool loginClicked() const { return loginClicked_; }
    /// What the button reads now.
    QString labelText() const;
    AsyncButton* signInButton() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showOpening(const std::string& browserName);

    class Plate;
    Plate* plate_;
    AsyncButton* button_;
    bool loginClicked_ = false;
};

} // namespace qv
