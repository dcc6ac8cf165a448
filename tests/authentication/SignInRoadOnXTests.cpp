// The whole sign-in on a private X server: the sign-in screen in the main window, its button opening the
// local website's sign-in page through xdg-open in the stand-in browser registered for web links, which
// follows the page's redirect to the app's link; xdg-open hands the link to the program registered for the
// scheme (the built quorvia, a second process), which hands it to this process's single instance; the link
// goes through the router to the sign-in state, the token is exchanged with the local backend and lands in
// the Secret Service, and the main window shows the widget. Over everything logged and reported: no token.

// The backend client's fixture first: its coroutine combinators name a member "slots", which Qt's headers
// define away.
#include "core/api/ApiTestFixture.h"
#include "local-backend/LocalBackend.h"

#include "app/BuildIdentity.h"
#include "app/Scenes.h"
#include "app/deeplinks/DeepLinks.h"
#include "authentication/AuthenticationDataSource.h"
#include "authentication/AuthenticationView.h"
#include "core/api/KeychainJWTStore.h"
#include "coreui/UpdateState.h"
#include "coreui/WindowID.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ReportService.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWindow>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The bound of one trip from the button to the sign-in: xdg-open twice, the browser script and a second
// program start, each seconds long on a busy machine.
constexpr auto kRoadTime = 120s;
using ::testing::Not;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The environment of this process (and so of xdg-open, the browser and the second process) for one road.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string testAccount() {
    return "build.tarsel.quorvia.road-test-" + std::to_string(::getpid());
}

class SignInRoad {
public:
    explicit SignInRoad(bool websiteEchoesState)
        : backend_(backendOptions(home_.path() / "backend", websiteEchoesState)),
          bundle_(bundleInfo(backend_.endpoints())), cache_(secrets_, testAccount()) {
        environment_.set("XDG_DATA_HOME", (home_ / "data").string());
        environment_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        environment_.set("XDG_DATA_DIRS", (home_ / "system").string());
        environment_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
        // A desktop without its own settings store: xdg-open and xdg-mime go by the XDG files above, and skip
        // the probing of the session for a known desktop (seconds of child processes per run).
        environment_.set("XDG_CURRENT_DESKTOP", "X-Generic");
        environment_.set("QV_STAND_IN_BROWSER_LOG", browserLog().string());
        for (const char* folder : {"data", "config", "system", "run"}) {
            std::filesystem::create_directories(home_ / folder);
        }
        ::chmod((home_ / "run").c_str(), 0700);
        const std::string source = std::getenv("QV_SOURCE_DIR");
        const std::string binary = std::getenv("QV_BINARY_DIR");
        EXPECT_EQ(runWithEnvironment({}, {source + "/tools/register-desktop-entry",
                                          source + "/bundle/quorvia.desktop", binary + "/quorvia"}),
                  0);
        EXPECT_EQ(runWithEnvironment({}, {source + "/tools/register-desktop-entry",
                                          source + "/tools/stand-in-browser.desktop",
                                          source + "/tools/stand-in-browser"}),
                  0);

        previousReports_ = ReportService::setShared(reports_);
        APIService::deleteJWToken();
        APIService::TokenState::shared().validToken.set(true);
        APIService::Dependencies apiDependencies;
        apiDependencies.defaults = defaults_.get();
        apiDependencies.machineInfo = testMachineInfo();
        // No opener given: the sign-in page opens through xdg-open, as in the program.
        api_ = std::make_shared<APIService>(nullptr, std::move(apiDependencies));
        AuthenticationDataSource::Dependencies authDependencies;
        authDependencies.api = api_;
        authDependencies.alerts = &alerts_;
        auth_ = AuthenticationDataSource::create(std::move(authDependencies));

        DeepLinkRouter::Dependencies routerDependencies;
        routerDependencies.authentication = auth_;
        routerDependencies.api = api_;
        routerDependencies.isWidgetState = [this] {
            return auth_->isAuthenticated().get();
        };
        routerDependencies.openUploadsWindow = [] {
        };
        routerDependencies.alerts = &alerts_;
        routerDependencies.defaults = defaults_.get();
        router_ = std::make_unique<DeepLinkRouter>(std::move(routerDependencies));

        // The instance a second launch of the program hands its link to: the program's own name.
        SingleInstance::Options instanceOptions;
        instanceOptions.name = std::string(kCompiledBundleId);
        auto launch = SingleInstance::launch(instanceOptions, {}, [this](InstanceRequest request) {
            MainExecutor::get().post([this, request = std::move(request)] {
                ++linksReceived_;
                router_->openURL(request.url);
            });
        });
        EXPECT_TRUE(launch.primary) << "this process is the first instance";
        instance_ = std::move(launch.primary);

        makeScenes();
    }

    ~SignInRoad() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            delete window;
        }
        scenes_.reset();
        settleEvents();
        instance_.reset();
        // The tasks run on this thread's main executor: let the loop finish them rather than block on them
        // (a road cut short by a failure may leave one waiting at an alert).
        for (auto task : {router_->lastTask(), auth_->lastSignIn()}) {
            if (task) {
                task->cancel();
                EXPECT_TRUE(runUntil([&] { return task->isDone(); }, 30s));
            }
        }
        router_.reset();
        auth_.reset();
        api_.reset();
        APIService::deleteJWToken();
        APIService::TokenState::shared().validToken.set(true);
        ReportService::setShared(previousReports_);
    }

    /// The sign-in screen in `window`, if it shows one. By its name: the view declares no meta-object of its
    /// own, so a search by its type would take any widget.
    static AuthenticationView* signInView(const QWidget* window) {
        return dynamic_cast<AuthenticationView*>(window->findChild<QWidget*>(QStringLiteral("sign-in")));
    }

    /// Opens the main window with the sign-in screen.
    QWidget* openMainWindow() {
        QWidget* window = scenes_->windows().openWindow(WindowID::main);
        EXPECT_TRUE(runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
        EXPECT_NE(signInView(window), nullptr);
        settleEvents();
        return window;
    }

    void pressSignIn(QWidget* window) {
        auto* view = signInView(window);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(clickOnPrivateX(*view, AuthenticationView::kSignInButtonCentre));
    }

    static bool showsWidget(QWidget* window) {
        auto* label = window->findChild<QLabel*>("widget");
        return label != nullptr && label->isVisible();
    }

    /// The session token in the Secret Service, read there by its own tool.
    std::string storedSecret() const {
        const std::vector<std::string> arguments{"lookup", "service", std::string(KeychainJWTStore::kService),
                                                 "account", testAccount()};
        const auto result = Subprocess::run("/usr/bin/secret-tool", arguments);
        return std::string(result.standardOutput.begin(), result.standardOutput.end());
    }

    /// Every sign-in token the backend was asked to exchange.
    std::vector<std::string> exchangedSignInTokens() {
        std::vector<std::string> tokens;
        for (const auto& request : backend_.api().requests("token-exchange")) {
            const auto header = request.headers.find("Authorization");
            if (header != request.headers.end() && header->second.rfind("Bearer ", 0) == 0) {
                tokens.push_back(header->second.substr(7));
            }
        }
        return tokens;
    }

    /// Every line logged in this process, every report, and the browser's log.
    std::vector<std::string> everythingLogged() const {
        std::vector<std::string> lines = logs_.texts();
        for (const auto& event : reports_->events()) {
            lines.push_back(event.message);
            for (const auto& [name, value] : event.attributes) {
                lines.push_back(name + "=" + value);
            }
        }
        lines.push_back(readFile(browserLog()));
        return lines;
    }

    std::filesystem::path browserLog() const { return home_ / "browser.log"; }
    std::string browserLogText() const { return readFile(browserLog()); }

    /// How many trips the browser has finished: it says so once xdg-open returns, which is after the second
    /// process has handed the link over and ended, so possibly after this process already acted on the link.
    int browserHandOffs() const {
        const std::string text = browserLogText();
        int count = 0;
        for (auto at = text.find(kHandedOver); at != std::string::npos; at = text.find(kHandedOver, at + 1)) {
            ++count;
        }
        return count;
    }
    static constexpr std::string_view kHandedOver = "handed the link to the app";
    ScriptedAlertPresenter& alerts() { return alerts_; }
    AuthenticationDataSource& auth() { return *auth_; }
    int linksReceived() const { return linksReceived_; }

private:
    static LocalBackend::Options backendOptions(std::filesystem::path folder, bool echoState) {
        LocalBackend::Options options;
        options.dataFolder = std::move(folder);
        options.website.echoState = echoState;
        return options;
    }
    static nlohmann::json bundleInfo(const nlohmann::json& endpoints) {
        nlohmann::json info = testBundleInfo(endpoints.at("api_endpoint").get<std::string>());
        info["website_endpoint"] = endpoints.at("website_endpoint");
        return info;
    }

    void makeScenes() {
        ScenesDependencies d;
        d.mainExecutor = &MainExecutor::get();
        d.clock = &clock_;
        d.notificationCenter = &center_;
        d.services.updateManager = std::make_shared<NullUpdateState>();
        d.computeAppState = [this] {
            return auth_->isAuthenticated().get() ? AppState::widget : AppState::requestingAuthentication;
        };
        d.observeAuthentication = [this](std::function<void()> changed) {
            return auth_->isAuthenticated().observe([changed](const bool&) { changed(); });
        };
        d.observePermissions = [](std::function<void()>) {
            return ObserverToken();
        };
        d.observeTakeActivity = [](std::function<void()>) {
            return ObserverToken();
        };
        d.storeAppState = [](AppState) {
        };
        d.startHotKeys = [] {
        };
        d.stopHotKeys = [] {
        };
        d.requestNotificationAuthorization = []() -> Task<bool> {
            co_return false;
        };
        d.makeRootView = [this](RootContent content) -> QWidget* {
            if (content == RootContent::authentication) {
                return new AuthenticationView(AuthenticationView::actionsFor(auth_), nullptr, &alerts_);
            }
            auto* widget = new QLabel(QStringLiteral("widget"));
            widget->setObjectName("widget");
            widget->setFixedSize(320, 120);
            return widget;
        };
        d.bindMainWindow = [](QWidget*) {
        };
        const AppState initial = d.computeAppState();
        scenes_ = std::make_unique<Scenes>(std::move(d));
        scenes_->startObserving(initial);
    }

    TempDir home_{"qv-road"};
    ScopedEnvironment environment_;
    LocalBackend backend_;
    ScopedBundle bundle_;
    LibsecretStore secrets_;
    ScopedTokenCache cache_;
    LogCapture logs_;
    std::shared_ptr<RecordingReportService> reports_ = std::make_shared<RecordingReportService>();
    std::shared_ptr<ReportService> previousReports_;
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    ScriptedAlertPresenter alerts_;
    ManualClock clock_;
    NotificationCenter center_;
    std::shared_ptr<APIService> api_;
    std::shared_ptr<AuthenticationDataSource> auth_;
    std::unique_ptr<DeepLinkRouter> router_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<Scenes> scenes_;
    std::atomic<int> linksReceived_{0};
};

void expectNoToken(const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
    ASSERT_FALSE(secrets.empty());
    for (const auto& secret : secrets) {
        ASSERT_GE(secret.size(), 16u);
        for (const auto& line : lines) {
            EXPECT_THAT(line, Not(HasSubstr(secret.substr(secret.size() - 16))));
        }
    }
}

TEST(SignInRoadOnX, TheWebsitesLinkComesBackThroughASecondProcessAndSignsIn) {
    SignInRoad road(true);
    QWidget* window = road.openMainWindow();
    road.pressSignIn(window);

    ASSERT_TRUE(runUntil([&] { return road.auth().isAuthenticated().get(); }, kRoadTime))
        << road.browserLogText();
    ASSERT_TRUE(runUntil([&] { return SignInRoad::showsWidget(window); }, 10s))
        << "the widget replaces the sign-in";
    EXPECT_EQ(SignInRoad::signInView(window), nullptr);
    ASSERT_TRUE(runUntil([&] { return road.browserHandOffs() == 1; }, kRoadTime)) << road.browserLogText();
    EXPECT_EQ(road.linksReceived(), 1);
    EXPECT_TRUE(road.alerts().shown().empty()) << "the link answers this app's own request: no question";
    EXPECT_EQ(APIService::currentUserId(), "dev-user");
    const std::string session = road.storedSecret();
    EXPECT_EQ(APIService::readToken(), session) << "the session token is in the Secret Service";

    const std::string browser = road.browserLogText();
    EXPECT_THAT(browser, HasSubstr("redirected (302) to quorvia://auth (items: user_id, token, state)"));
    auto secrets = road.exchangedSignInTokens();
    ASSERT_EQ(secrets.size(), 1u);
    secrets.push_back(session);
    expectNoToken(road.everythingLogged(), secrets);
}

// A website that does not send the state back still answers the sign-in the button started: no question.
TEST(SignInRoadOnX, AWebsiteThatDropsTheStateStillSignsInWithoutAQuestion) {
    SignInRoad road(false);
    QWidget* window = road.openMainWindow();
    road.pressSignIn(window);

    ASSERT_TRUE(runUntil([&] { return road.auth().isAuthenticated().get(); }, kRoadTime))
        << road.browserLogText();
    ASSERT_TRUE(runUntil([&] { return SignInRoad::showsWidget(window); }, 10s));
    ASSERT_TRUE(runUntil([&] { return road.browserHandOffs() == 1; }, kRoadTime)) << road.browserLogText();
    EXPECT_EQ(road.linksReceived(), 1);
    EXPECT_TRUE(road.alerts().shown().empty()) << "the answer to this app's own sign-in";
    EXPECT_EQ(APIService::currentUserId(), "dev-user");
    EXPECT_THAT(road.browserLogText(), HasSubstr("(items: user_id, token)"));

    auto secrets = road.exchangedSignInTokens();
    secrets.push_back(road.storedSecret());
    expectNoToken(road.everythingLogged(), secrets);
}

} // namespace
} // namespace qv::test
