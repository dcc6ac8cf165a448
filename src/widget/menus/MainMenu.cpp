/*
 * Builds the main menu and the button that opens it, and carries out what its rows do. Row actions
 * hold their own copy of the filled-in environment, or a pointer to the menu's navigation state,
 * or both. A row that leads to a page calls navigate(); the change of currentPage comes back to
 * the observer set in the constructor, which runs showPage() and then resizePanel(). Both pages
 * lie on one strip twice the menu's width, and moving that strip is what slides them. Signing out
 * runs as a separate task that does not need the menu to stay open.
 */
#include "widget/menus/MainMenu.h"

#include <cmath>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/api/APIService.h"
#include "core/foundation/Globals.h"
#include "core/foundation/Preferences.h"
#include "core/foundation/WebsiteURL.h"
#include "coreui/Palette.h"
#include "coreui/SignOutAlert.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/IconProvider.h"
#include "widget/menus/MenuPages.h"
#include "widget/menus/PanelMenu.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/teleprompter/TeleprompterController.h"
#include "widget/viewmodel/WidgetViewModel.h"

namespace qv {

// Works on a copy, so the caller's environment stays as it was. Only empty members are filled,
// which makes a second call harmless: makeMainMenuButton() resolves once and the MainMenu
// constructor resolves the result again. The model and the teleprompter have no default and pass
// through unchanged, null or not.
MainMenuEnvironment MainMenuEnvironment::resolved() const {
    MainMenuEnvironment env = *this;
    if (!env.openURL) {
        env.openURL = [](const std::string& url) {
            URLOpener::shared().open(url);
        };
    }
    if (!env.openWindow) {
        env.openWindow = [](WindowID) {
        };
    }
    if (!env.focusWindow) {
        env.focusWindow = [](WindowID id) {
            qv::focusWindow(id);
        };
    }
    if (!env.dismissPanel) {
        env.dismissPanel = [] {
        };
    }
    if (!env.terminate) {
        env.terminate = [] {
            QCoreApplication::quit();
        };
    }
    if (!env.signOut) {
        env.signOut = [] {
            return APIService::signOut();
        };
    }
    if (!env.currentUserInfo) {
        env.currentUserInfo = [] {
            return APIService::currentUserInfo();
        };
    }
    if (!env.websiteEndpoint) {
        env.websiteEndpoint = [] {
            return Globals::websiteEndpoint();
        };
    }
    if (!env.defaults) {
        env.defaults = &UserDefaults::standard();
    }
    if (!env.alerts) {
        env.alerts = &AlertPresenter::shared();
    }
    if (!env.manager) {
        env.manager = &PanelMenuManager::shared();
    }
    if (!env.mainExecutor) {
        env.mainExecutor = &MainExecutor::get();
    }
    if (!env.blockingExecutor) {
        env.blockingExecutor = &ThreadPool::shared();
    }
    if (!env.clock) {
        env.clock = &Clock::current();
    }
    return env;
}

namespace {

constexpr int kGap = 2;

// A row of the main page: the symbol in its slot, the title, and for a row that opens a page the chevron.
class MainRow final : public MenuRow {
public:
    // The title has the only stretch factor, so it takes the width left over and pushes the
    // chevron to the right edge. The symbol sits in a 20-wide slot to line the titles up from row
    // to row; the chevron's slot width of 0 means its own size.
    MainRow(int index, const std::string& title, const std::string& symbol, bool navigation,
            const char* accessibleName, const char* hint, std::function<void()> action,
            PanelMenuManager* manager, QWidget* parent)
        : MenuRow(index, std::move(action), manager, parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 6, 8, 6);
        row->setSpacing(8);
        row->addWidget(menuSymbol(symbol, 14, 1.0, 20, this));
        row->addWidget(menuText(QString::fromStdString(title), 14, 1.0, this), 1);
        if (navigation) {
            row->addWidget(menuSymbol("chevron.right", 12, 0.6, 0, this));
        }
        setAccessibleName(QString::fromLatin1(accessibleName));
        setAccessibleDescription(QString::fromLatin1(hint));
    }
};

// Takes 21 points of height: the line itself and 10 above and below it. A plain QWidget paints its
// palette's Window colour only with autoFillBackground on, so without that the line would not
// show. Alpha 51 of 255 is 20% white.
QWidget* separator(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 10, 0, 10);
    auto* line = new QWidget(holder);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, QColor(255, 255, 255, 51));
    line->setPalette(colours);
    layout->addWidget(line);
    holder->setObjectName("separator");
    return holder;
}

QWidget* gap(QWidget* parent) {
    auto* space = new QWidget(parent);
    space->setFixedHeight(kGap);
    return space;
}

// The environment comes by value because the task is suspended twice and the menu is dismissed in
// between: the copy keeps the model and the callbacks alive. The blocking sign-out is awaited
// first, but its failure stops nothing. The signed-in flag is cleared and the menu closed either
// way, and the error only adds an alert before the device subscriptions are released.
Task<void> signOutTask(MainMenuEnvironment env) {
    std::optional<Error> failure = co_await runBlocking(*env.blockingExecutor, env.signOut);
    if (auto status = env.model->authenticationDataSource.get()) {
        status->isAuthenticated().set(false);
    }
    env.manager->dismiss();
    if (failure) {
        // Signed out here, but the keyring kept the sign-in: the next start would sign the user in again.
        env.alerts->present(incompleteSignOutAlert(*failure), nullptr, [](int) {});
    }
    co_await env.model->releaseDeviceSubscriptions();
}

} // namespace

std::optional<std::string> MainMenu::accountURL(const std::string& endpoint) {
    return WebsiteURL::page(endpoint, {"account"});
}

// Only a missing name becomes "default", giving the segments "workspace" and "default"; a name
// that is present but empty is passed on as it is.
std::optional<std::string> MainMenu::workspaceURL(const std::string& endpoint,
                                                  const std::optional<std::string>& safename) {
    return WebsiteURL::page(endpoint, {"workspace", safename.value_or("default")});
}

// The order of the members matters: env_ is declared before navigationState_ and slide_, so both
// are built from pointers that resolved() has already filled in. Dereferencing env_.clock and
// env_.mainExecutor here relies on that.
MainMenu::MainMenu(MainMenuEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(environment.resolved()),
      navigationState_(std::make_unique<MenuNavigationState>(env_.manager, env_.mainExecutor, env_.clock)),
      slide_(*env_.clock, *env_.mainExecutor) {
    setFixedSize(kWidth, kHeight);
    setObjectName("MainMenu");
    strip_ = new QWidget(this);
    // The main page covers x 0 to 250 of the strip and the second page 250 to 500. With the strip
    // at x = 0 the menu shows the first, at x = -250 the second; the rest is clipped by the menu's
    // fixed size.
    strip_->setGeometry(0, 0, 2 * kWidth, kHeight);
    // The main page has to exist before the observer is added, because showPage() writes to
    // workspaceTitle_, which is set while the page is built.
    buildMainPage();
    observers_.push_back(navigationState_->currentPage.observe([this](const MenuPage&) {
        showPage();
        resizePanel();
    }));
}

MainMenu::~MainMenu() {
    // The tokens go before the navigation state they observe, and before the widgets that
    // showPage() would touch.
    observers_.clear();
}

// Searches the main page alone, since a row on the second page can carry the same index: that
// page's Back row is 0, like the account row here.
QWidget* MainMenu::mainRow(int index) const {
    for (auto* row : menuWidgets<MenuRow>(mainPage_)) {
        if (row->index() == index) {
            return row;
        }
    }
    return nullptr;
}

// Adds the rows from top to bottom with indices 0 to 9. The row centres given as constants in the
// class depend on this layout, so a changed margin, gap, separator or row order means changing
// them too. With rows 29 high, "Upload Management" starts at 10 (margin) + 4 * 29 (rows) + 2 * 2
// (gaps) + 2 * 21 (separators) = 172, which puts its centre at 186.
void MainMenu::buildMainPage() {
    mainPage_ = new QWidget(strip_);
    mainPage_->setGeometry(0, 0, kWidth, kHeight);
    auto* column = new QVBoxLayout(mainPage_);
    column->setContentsMargins(15, 10, 15, 10);
    column->setSpacing(0);
    PanelMenuManager* manager = env_.manager;
    MenuNavigationState* navigation = navigationState_.get();
    const MainMenuEnvironment& env = env_;
    // Captures by reference, which is fine only because the helper is used up before this function
    // returns. The actions handed to it outlive the function and so capture by value; capturing
    // env, a reference, by value copies the whole environment.
    auto row = [&](int index, const std::string& title, const char* symbol, bool navigationRow,
                   const char* name, const char* hint, std::function<void()> action) {
        column->addWidget(new MainRow(index, title, symbol, navigationRow, name, hint, std::move(action),
                                      manager, mainPage_));
    };

    const UserInfo user = env.currentUserInfo();
    row(0, user.email.value_or("Account"), "person.crop.circle", false, "Open account",
        "Opens your account page in browser", [env] {
            env.manager->dismiss();
            env.dismissPanel();
            if (auto url = accountURL(env.websiteEndpoint())) {
                env.openURL(*url);
            }
        });
    column->addWidget(gap(mainPage_));
    row(1, "Sign out", "hand.wave", false, "Sign out", "Signs you out of the Quorvia app",
        [env] { detach(*env.mainExecutor, signOutTask(env)); });
    column->addWidget(separator(mainPage_));
    // The page change comes first, so the workspace page is already on its way in while the list
    // is being fetched. The raw navigation pointer is valid as long as the row is, since the same
    // menu owns both. The fetch holds the shared model and not the menu.
    row(2, "Change Workspace", "square.grid.2x2", true, "Change workspace", "Opens the workspace menu",
        [env, navigation] {
            navigation->navigate({MenuPage::Kind::workspaceList});
            detach(*env.mainExecutor,
                   [model = env.model]() -> Task<void> { co_await model->fetchWorkspace(); });
        });
    column->addWidget(gap(mainPage_));
    const auto saved = savedWorkspace<Workspace>(*env.defaults);
    row(3, saved ? saved->name : "Default Workspace", "arrow.up.right", false, "Open workspace",
        "Opens your selected workspace page in browser", [env] {
            env.manager->dismiss();
            env.dismissPanel();
            // Read when chosen: a workspace picked on the other page since the menu opened counts.
            const auto chosen = savedWorkspace<Workspace>(*env.defaults);
            const auto url = workspaceURL(
                env.websiteEndpoint(), chosen ? std::optional<std::string>(chosen->safename) : std::nullopt);
            if (url) {
                env.openURL(*url);
            }
        });
    // Finds the title by position: the last item in the column is the row just added, and its last
    // label is the title, because a row without a chevron creates only the symbol and then the
    // title. This statement must therefore stay directly after row 3, and that row must not gain a
    // label after its title.
    workspaceTitle_ =
        static_cast<MenuRow*>(column->itemAt(column->count() - 1)->widget())->findChildren<QLabel*>().back();
    column->addWidget(separator(mainPage_));
    row(4, "Upload Management", "square.and.arrow.up.on.square", false, "Upload Management",
        "Opens the uploads management window", [env] {
            env.openWindow(WindowID::uploads);
            env.focusWindow(WindowID::uploads);
        });
    row(5, "Change Resolution", "rectangle.inset.filled", true, "Change resolution",
        "Opens the resolution menu",
        [navigation] { navigation->navigate({MenuPage::Kind::resolutionList}); });
    column->addWidget(gap(mainPage_));
    row(6, "During Recording", "record.circle", true, "During Recording",
        "Opens the during-recording options",
        [navigation] { navigation->navigate({MenuPage::Kind::duringRecording}); });
    column->addWidget(gap(mainPage_));
    // Always a show: a teleprompter already shown starts again from the top, stopped, beside the widget.
    row(7, "Teleprompter", "text.alignleft", false, "Teleprompter", "Opens the teleprompter", [env] {
        if (env.teleprompter) {
            env.teleprompter->show(*env.model);
        }
        env.manager->dismiss();
    });
    column->addWidget(separator(mainPage_));
    row(8, "Settings", "gear", false, "Settings", "Opens the settings window", [env] {
        // Posted with its own copy of the environment, so the closing of the menu and the opening
        // of the window do not depend on the clicked row still being there.
        env.mainExecutor->post([env] {
            env.manager->dismiss();
            env.dismissPanel();
            env.focusWindow(WindowID::settings);
            env.openWindow(WindowID::settings);
        });
    });
    column->addWidget(gap(mainPage_));
    row(9, "Quit", "door.right.hand.open", false, "Quit", "Quits the Quorvia app",
        [env] { env.terminate(); });
    // Takes up the height left below the last row, so the rows keep their own heights and stay at
    // the top.
    column->addStretch(1);
}

// Brings the strip in line with currentPage: removes what an earlier change left behind, retires
// the present second page, builds the new one if the page kind has one, then jumps or slides. It
// can run in the middle of a slide, so it starts from the strip's actual position.
void MainMenu::showPage() {
    // A page is still leaving here if the slide that carried it out was interrupted, as start()
    // and stop() drop the old slide's closing step.
    if (leaving_) {
        leaving_->hide();
        leaving_->deleteLater();
    }
    const MenuPage page = navigationState_->currentPage.get();
    const std::optional<Clock::Duration> transition = navigationState_->pageTransition();
    const int target = page.kind == MenuPage::Kind::main ? 0 : -kWidth;
    if (secondPage_) {
        // Back to the main page with a slide: the page slides out of view beside it and goes when it is out.
        if (page.kind == MenuPage::Kind::main && transition && strip_->x() != target) {
            leaving_ = secondPage_;
        } else {
            // Later: the row whose choice changed the page may still be handling its click.
            secondPage_->hide();
            secondPage_->deleteLater();
        }
        // Cleared even when the page is still sliding out, so secondPage() gives null as soon as
        // the way back begins. The strip remains the page's parent, and leaving_ only points to
        // it.
        secondPage_ = nullptr;
    }
    switch (page.kind) {
    case MenuPage::Kind::workspaceList:
        secondPage_ = makeWorkspacePage(env_, *navigationState_);
        break;
    case MenuPage::Kind::resolutionList:
        secondPage_ = makeResolutionPage(env_, *navigationState_);
        break;
    case MenuPage::Kind::duringRecording:
        secondPage_ = makeDuringRecordingPage(env_, *navigationState_);
        break;
    case MenuPage::Kind::main:
    case MenuPage::Kind::custom:
        break;
    }
    if (secondPage_) {
        secondPage_->setParent(strip_);
        secondPage_->setGeometry(kWidth, 0, kWidth, kHeight);
        // Needed because setParent() hides a widget, and a child added to a parent already on
        // screen does not appear by itself.
        secondPage_->show();
    }
    if (page.kind == MenuPage::Kind::main) {
        // The workspace may have been chosen on the other page.
        const auto saved = savedWorkspace<Workspace>(*env_.defaults);
        workspaceTitle_->setText(QString::fromStdString(saved ? saved->name : "Default Workspace"));
    }
    // Shared by the jump and the slide, so the old page goes at the moment the strip reaches its
    // target. Since leaving_ is a QPointer, it turns null once the page is deleted.
    const auto landed = [this] {
        if (leaving_) {
            leaving_->hide();
            leaving_->deleteLater();
        }
    };
    // No transition means a jump, as after reset(). A slide still under way has to be stopped
    // first, or its next frame would pull the strip away from the target again.
    if (!transition || strip_->x() == target) {
        slide_.stop();
        strip_->move(target, 0);
        landed();
        return;
    }
    // Starting from the current position lets a slide be reversed halfway without a jump.
    // Interrupted at x = -100 and sent to -250, the strip is at -100 + (-150 * 0.5) = -175 at half
    // progress.
    const int from = strip_->x();
    slide_.start(
        *transition,
        [this, from, target](double progress) {
            strip_->move(int(std::lround(from + (target - from) * progress)), 0);
        },
        landed);
}

// Fits the panel to the page: 167 high for the during-recording page, 402 for the others. Without
// an open panel there is nothing to fit.
void MainMenu::resizePanel() {
    QWidget* panel = env_.manager->currentMenuPanel();
    if (!panel) {
        return;
    }
    const bool shortPage = navigationState_->currentPage.get().kind == MenuPage::Kind::duringRecording;
    const int target = shortPage ? kShortPanelHeight : kPanelHeight;
    const QRect frame = panel->geometry();
    // Both heights are whole numbers, so this is true for a difference of 1 or more and skips the
    // resize and repaint when the height is already right.
    if (std::abs(frame.height() - target) > 0.5) {
        // The top edge stays where it is.
        panel->setGeometry(frame.x(), frame.y(), frame.width(), target);
        panel->repaint();
    }
}

// The environment is resolved once here and captured by the factory, so each menu made by this
// button uses the same manager, executor and clock as the button itself. If the icon is missing
// the label stays blank but keeps its height and object name.
PanelMenu* makeMainMenuButton(MainMenuEnvironment environment, QWidget* parent) {
    const MainMenuEnvironment env = environment.resolved();
    auto* label = new QLabel;
    label->setObjectName("ellipsis.circle");
    label->setFixedHeight(25);
    label->setAlignment(Qt::AlignCenter);
    const QIcon icon = IconProvider::icon("ellipsis.circle");
    if (!icon.isNull()) {
        label->setPixmap(IconProvider::tinted(icon, QSize(25, 25), Palette::mainFont()));
    }
    PanelMenu::Options options;
    options.radius = PanelMenu::kDefaultRadius;
    options.manager = env.manager;
    options.mainExecutor = env.mainExecutor;
    options.clock = env.clock;
    auto* menu = new PanelMenu(
        label, [env] { return new MainMenu(env); }, options, parent);
    menu->setAccessibleName(QStringLiteral("Menu"));
    return menu;
}

} // namespace qv
