#pragma once

// The widget's own menu: the account, sign-out, the workspace (change it, open it), upload management, the
// recording resolution, the during-recording options, the teleprompter, settings and quit, with the sub-pages
// sliding in beside the main page.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include "core/foundation/UserInfoProvider.h"
#include "coreui/WindowID.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/Error.h"
#include "platform/base/ObserverToken.h"
#include "widget/menus/MenuAnimation.h"

class QLabel;

namespace qv {

class AlertPresenter;
class MenuNavigationState;
class PanelMenu;
class PanelMenuManager;
class TeleprompterController;
class UserDefaults;
class WidgetViewModel;

/// What the main menu reads and calls. Empty members take the program's default where one is named.
struct MainMenuEnvironment {
    std::shared_ptr<WidgetViewModel> model; // required
    /// Hands a web page to the user's browser (URLOpener::shared()).
    std::function<void(const std::string& url)> openURL;
    /// Opens the program's window with that identifier (nothing by default: the shell sets it).
    std::function<void(WindowID)> openWindow;
    /// Brings the window with that identifier forward (qv::focusWindow).
    std::function<void(WindowID)> focusWindow;
    /// The environment's dismiss-panel action (nothing).
    std::function<void()> dismissPanel;
    /// Ends the program (QCoreApplication::quit).
    std::function<void()> terminate;
    /// Deletes the stored session token; the store's error when it kept it (APIService::signOut). Blocking:
    /// runs on `blockingExecutor`.
    std::function<std::optional<Error>()> signOut;
    /// The signed-in user (APIService::currentUserInfo).
    std::function<UserInfo()> currentUserInfo;
    /// The teleprompter the teleprompter row shows (none: the row does nothing but close the menu).
    std::shared_ptr<TeleprompterController> teleprompter;
    /// The website's base address (Globals::websiteEndpoint()).
    std::function<std::string()> websiteEndpoint;
    UserDefaults* defaults = nullptr;     // UserDefaults::standard()
    AlertPresenter* alerts = nullptr;     // AlertPresenter::shared()
    PanelMenuManager* manager = nullptr;  // PanelMenuManager::shared()
    Executor* mainExecutor = nullptr;     // MainExecutor::get()
    Executor* blockingExecutor = nullptr; // ThreadPool::shared()
    Clock* clock = nullptr;               // Clock::current()

    /// This environment with every empty member given its default.
    MainMenuEnvironment resolved() const;
};

/// The main menu's content: 250 by 394 points holding the main page and, beside it, the page a row went to.
/// Main thread.
class MainMenu final : public QWidget {
public:
    static constexpr int kWidth = 250;
    static constexpr int kHeight = 394;
    /// The menu panel's height on the during-recording page, and on every other page.
    static constexpr int kShortPanelHeight = 167;
    static constexpr int kPanelHeight = 402;
    /// Where the "Upload Management", "During Recording", "Teleprompter", "Settings" and "Quit" rows lie in
    /// the main page, in points from its top-left corner (the menu panel shows the page
    /// MenuPlacement::kVerticalPadding lower).
    static constexpr QPoint kUploadManagementRowCentre{124, 186};
    static constexpr QPoint kDuringRecordingRowCentre{124, 246};
    static constexpr QPoint kTeleprompterRowCentre{124, 277};
    static constexpr QPoint kSettingsRowCentre{124, 327};
    static constexpr QPoint kQuitRowCentre{124, 358};

    explicit MainMenu(MainMenuEnvironment environment, QWidget* parent = nullptr);
    ~MainMenu() override;

    MenuNavigationState& navigationState() const { return *navigationState_; }
    /// The row of the main page with that keyboard index, or null.
    QWidget* mainRow(int index) const;
    /// The page beside the main page (null while the main page shows).
    QWidget* secondPage() const { return secondPage_; }

    /// The website address of the account page, or nothing when the endpoint does not make one.
    static std::optional<std::string> accountURL(const std::string& endpoint);
    /// The website address of a workspace's page: its safe name as one path segment (default: "default").
    static std::optional<std::string> workspaceURL(const std::string& endpoint,
                                                   const std::optional<std::string>& safename);

private:
    void buildMainPage();
    void showPage();
    void resizePanel();
    void signOut();

    MainMenuEnvironment env_;
    std::unique_ptr<MenuNavigationState> navigationState_;
    QWidget* strip_ = nullptr;
    QWidget* mainPage_ = nullptr;
    QWidget* secondPage_ = nullptr;
    /// The page sliding out of view on the way back to the main page.
    QPointer<QWidget> leaving_;
    MenuAnimation slide_;
    QLabel* workspaceTitle_ = nullptr;
    std::vector<ObserverToken> observers_;
};

/// The widget's menu button: the "ellipsis.circle" symbol that opens the main menu.
PanelMenu* makeMainMenuButton(MainMenuEnvironment environment, QWidget* parent = nullptr);

} // namespace qv
