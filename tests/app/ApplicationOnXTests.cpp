// The program as its composition root builds it, on a private desktop: an X server with a window manager, a
// session bus with a keyring that holds a signed-in session, a sound server and the backend on loopback.
// The seams are checked on the program this test process builds. Each quit path ends the process it runs in,
// so each runs in a copy of this test program started as the program: main() below does what the program's
// main() does, and then takes the quit path the way a person or the session would.

#include "app/Application.h"
#include "app/BuildIdentity.h"
#include "app/ComposedWidgetSession.h"
#include "app/Relaunch.h"
#include "authentication/AuthenticationDataSource.h"
#include "core/api/APIService.h"
#include "core/api/KeychainJWTStore.h"
#include "core/foundation/FileSystemService.h"
#include "core/queue/SQLiteService.h"
#include "coreui/Environment.h"
#include "coreui/WindowID.h"
#include "local-backend/FakeBackend.h"
#include "permissions/PermissionDataSource.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/ui/QtMainExecutor.h"
#include "platform/ui/StatusItem.h"
#include "settings/PowerView.h"
#include "support/PrivateKeyring.h"
#include "support/ProcessHelpers.h"
#include "support/PulseSession.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"
#include "support/app/AppProcess.h"
#include "support/ui/QtTestApp.h"
#include "update/UpdateManager.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

/// The argument that starts this program as the program, taking the named quit path.
constexpr std::string_view kQuitPathArgument = "--quit-path=";
/// The backend's API, for the bundle of this program and its copies.
constexpr char kApiEndpointVariable[] = "QV_TEST_API_ENDPOINT";
constexpr char kQuitQuestion[] = "Are you sure you want to quit?";

std::string binaryDir() {
    const char* dir = std::getenv("QV_BINARY_DIR");
    return dir ? dir : ".";
}

/// The build's bundle (its identifier, icons and sounds) pointed at the test's backend.
std::shared_ptr<const Bundle> programBundle() {
    nlohmann::json info = nlohmann::json::parse(std::ifstream(binaryDir() + "/bundle/Info.json"));
    info["api_endpoint"] = std::getenv(kApiEndpointVariable) ? std::getenv(kApiEndpointVariable) : "";
    return Bundle::fromInfo(std::move(info), binaryDir());
}

/// A person who has been through the permission screen once.
void permissionScreenSeen() {
    UserDefaults::standard().set(PermissionDataSource::kPermissionScreenWasShownKey, true);
}

// ---- the program, started as a copy of this test program ----

/// A line for the test that started this copy.
void say(const std::string& line) {
    std::fprintf(stderr, "[quit-path] %s\n", line.c_str());
    std::fflush(stderr);
}

[[noreturn]] void giveUp(const std::string& why) {
    say("gave up: " + why);
    std::fflush(nullptr);
    ::_exit(2);
}

/// Says each question the program asks, once, with its buttons.
void sayQuestion(QMessageBox* box) {
    static QPointer<QMessageBox> said;
    if (box == nullptr || box == said) {
        return;
    }
    said = box;
    std::string buttons;
    for (QAbstractButton* button : box->buttons()) {
        buttons += (buttons.empty() ? "" : ", ") + button->text().remove('&').toStdString();
    }
    say("question: " + box->text().toStdString() + " [" + buttons + "]");
}

QMessageBox* openQuestion() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

/// Answers the question that comes up with the button of this title, as a click would.
void answer(const QString& title) {
    QMessageBox* box = nullptr;
    if (!runUntil([&] { return (box = openQuestion()) != nullptr; }, 30s)) {
        giveUp("no question to answer " + title.toStdString());
    }
    sayQuestion(box);
    for (QAbstractButton* button : box->buttons()) {
        if (button->text().remove('&') == title) {
            button->click();
            return;
        }
    }
    giveUp("the question has no button " + title.toStdString());
}

/// The status menu's "Quit" row, chosen as a click on it would.
void chooseQuitFromStatusMenu(Application& app) {
    QMenu* menu = app.statusItem() ? app.statusItem()->menu() : nullptr;
    for (QAction* action : menu ? menu->actions() : QList<QAction*>{}) {
        // The row's text carries its key combination after a tab.
        if (action->text().section('\t', 0, 0) == QStringLiteral("Quit")) {
            action->trigger();
            return;
        }
    }
    giveUp("the status menu has no Quit row");
}

Task<void> queueUpload(std::shared_ptr<SQLiteService> queue, std::string uuid, std::string project,
                       std::string file) {
    co_await queue->addUpload(uuid, std::move(project));
    co_await queue->addUploadPart(std::move(file), uuid, 2.0, 0, "screen");
    co_await queue->updateUploadStatus();
}

/// A take's part waiting in the queue: its file in the recordings folder and its rows. The backend holds the
/// engine's calls, so it stays pending.
void queuePendingUpload(Application& app) {
    const auto queue = app.container().sqliteService;
    const std::string uuid = "pending-take";
    const nlohmann::json project = {{"app_version", "0.1.0"},
                                    {"client", "mac"},
                                    {"uuid", uuid},
                                    {"package_name", uuid},
                                    {"screen_timestamp", 1.0}};
    const std::filesystem::path file =
        std::filesystem::path(FileSystemService::recordingsFolderPath()) / uuid / "screen_0.mp4";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    auto queued = spawn(MainExecutor::get(), queueUpload(queue, uuid, project.dump(), file.string()));
    if (!runUntil([&] { return queued.isDone() && queue->pendingCount().get() >= 1; }, 30s)) {
        giveUp("the upload was not queued");
    }
    say("uploads pending: " + std::to_string(queue->pendingCount().get()));
}

/// Takes the quit path `path` once the program has launched into the widget state.
void takeQuitPath(Application& app, const std::string& path, bool relaunchedCopy) {
    auto* questions = new QTimer(qApp);
    QObject::connect(questions, &QTimer::timeout, [] { sayQuestion(openQuestion()); });
    questions->start(20);
    if (!runUntil(
            [&] { return app.statusMenu() != nullptr && app.delegate().appState() == AppState::widget; },
            60s)) {
        giveUp("the program did not launch into the widget state");
    }
    if (relaunchedCopy) {
        // The copy a relaunch started ends as the session ends it.
        say("relaunched copy ready");
        ::kill(::getpid(), SIGTERM);
        return;
    }
    if (path != "status-menu") {
        queuePendingUpload(app);
    }
    if (path == "status-menu" || path == "status-menu-with-uploads-pending") {
        chooseQuitFromStatusMenu(app);
        if (path == "status-menu-with-uploads-pending") {
            answer("Cancel");
            // The question goes and its answer is taken in (a request while it is up is not a new one);
            // still running, the same row asks again, and this time the person quits.
            if (!runUntil([] { return openQuestion() == nullptr; }, 30s)) {
                giveUp("the question stayed after Cancel");
            }
            settleEvents();
            chooseQuitFromStatusMenu(app);
            answer("Quit");
        }
    } else if (path == "termination-signal") {
        // The test sends the signal, as the session does.
        say("ready for the signal");
    } else if (path == "settings-restart") {
        QWidget* window = app.scenes().windows().openWindow(WindowID::settings);
        auto* settings = window ? window->findChild<PowerView*>() : nullptr;
        if (settings == nullptr) {
            giveUp("no settings window");
        }
        environment<RestartKey>(settings)();
    } else {
        giveUp("no quit path " + path);
    }
}

/// The program's main() with a hand on it: the process, the application object, its event loop.
[[noreturn]] void runAsProgram(const std::string& path, int argc, char** argv) {
    const char* predecessor = std::getenv(Relaunch::kWaitForPidVariable);
    const std::string waitedFor = predecessor ? predecessor : "";
    Application::prepareProcess();
    if (!waitedFor.empty()) {
        const bool gone = ::kill(std::stoi(waitedFor), 0) != 0 && errno == ESRCH;
        std::string arguments;
        for (int i = 1; i < argc; ++i) {
            arguments += std::string(" ") + argv[i];
        }
        say("relaunched copy " + std::to_string(::getpid()) + " started once " + waitedFor + " was " +
            (gone ? "gone" : "still there") + ", with arguments:" + arguments);
    }
    Bundle::setMain(programBundle());
    QApplication application(argc, argv);
    static QtMainExecutor mainExecutor(&application);
    MainExecutor::set(&mainExecutor);
    permissionScreenSeen();
    auto* app = new Application(std::vector<std::string>(argv + 1, argv + argc));
    QTimer::singleShot(0, &application, [app, path, relaunched = !waitedFor.empty()] {
        takeQuitPath(*app, path, relaunched);
    });
    Application::exec();
}

// ---- the test world ----

/// What this process and the copies it starts share.
struct World {
    TempDir home{"qv-application"};
    std::unique_ptr<PrivateKeyring> keyring;
    std::unique_ptr<PulseSession> pulse;
    std::unique_ptr<XvfbSession> x;
    std::unique_ptr<test::FakeBackend> backend;
    /// Holds every recording the upload engines create, so what is queued stays pending.
    std::shared_ptr<test::HoldGate> recordingsHeld = std::make_shared<test::HoldGate>();
    std::string sessionToken;
};
World* world = nullptr;

/// A home of its own, and no system bus (no power events from the machine).
std::vector<std::string> privateHome(const std::filesystem::path& home) {
    return {
        "HOME=" + home.string(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "share").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
    };
}

/// The program this process builds, made on first use and kept, as the program keeps its own.
Application& program() {
    static Application* app = [] {
        permissionScreenSeen();
        return new Application({});
    }();
    return *app;
}

bool launched(Application& app) {
    return runUntil(
        [&] { return app.statusMenu() != nullptr && app.delegate().appState() == AppState::widget; }, 60s);
}

TEST(ApplicationOnX, EachSeamHasTheProgramsOwnFacility) {
    Application& app = program();
    ASSERT_TRUE(launched(app)) << "the program did not launch into the widget state";
    DependencyContainer& container = app.container();

    // The upload queue is the SQLite file in the person's data folder, named for this build.
    const std::string bundleId(kCompiledBundleId);
    EXPECT_EQ(container.sqliteService->db().path(),
              world->home / "share" / "Quorvia" / (bundleId + "_0.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(container.sqliteService->db().path()));

    // The backend client reaches the bundle's endpoint over HTTP with the keyring's session.
    auto workspaces = spawn(MainExecutor::get(), container.apiService->fetchQuorviaWorkspaces());
    ASSERT_TRUE(runUntil([&] { return workspaces.isDone(); }, 30s));
    const WorkspaceContainer listed = workspaces.get();
    ASSERT_EQ(listed.Workspaces.size(), 1u);
    EXPECT_EQ(listed.Workspaces[0].id, "ws-personal");
    EXPECT_EQ(world->backend->lastRequest(test::FakeBackend::Route::Workspaces).header("Authorization"),
              "Bearer " + world->sessionToken);

    // The updater is the program's own over the bundle's feed.
    EXPECT_NE(std::dynamic_pointer_cast<UpdateManager>(container.updateManager), nullptr);

    // Signed in by the keyring's session, through the sign-in module the links and the sign-in view use.
    ASSERT_NE(app.authentication(), nullptr);
    EXPECT_EQ(container.authDataSource, app.authentication());
    EXPECT_TRUE(container.isAuthenticated());

    // The flow state follows the permission module's statuses of this desktop: without the permission
    // screen passed it is the permission screen, and with it passed again the widget.
    ASSERT_NE(app.permissions(), nullptr);
    EXPECT_EQ(app.permissions()->screenStatus.get(), PermissionStatus::granted);
    EXPECT_TRUE(container.requiredPermissionsGranted());
    app.permissions()->setPermissionScreenWasShownToUser(false);
    EXPECT_FALSE(container.requiredPermissionsGranted());
    EXPECT_TRUE(runUntil([&] { return app.delegate().appState() == AppState::requestingPermissions; }));
    app.permissions()->setPermissionScreenWasShownToUser(true);
    EXPECT_TRUE(runUntil([&] { return app.delegate().appState() == AppState::widget; }));

    // The widget is the real stack over the production platform; the session's notification service is there
    // for its completion notices.
    const auto widget = std::dynamic_pointer_cast<ComposedWidgetSession>(container.widget);
    ASSERT_NE(widget, nullptr);
    EXPECT_NE(widget->viewModel(), nullptr);
    EXPECT_NE(app.platform(), nullptr);
    EXPECT_NE(app.notifications(), nullptr);
}

TEST(ApplicationOnX, ALaterLaunchHandsItsLinkToThisInstance) {
    Application& app = program();
    ASSERT_TRUE(launched(app));
    ASSERT_EQ(findWindow(WindowID::uploads), nullptr);

    // A later launch of this build with the uploads link, as the desktop starts one for a link.
    SingleInstance::Options options;
    options.folder = SingleInstance::defaultFolder().value_or("");
    options.name = std::string(kCompiledBundleId);
    const std::string link = std::string(kIsDevelopmentBuild ? "quorviadev" : "quorvia") + "://uploads";
    EXPECT_EQ(SingleInstance::handOver(options, {link}), SingleInstance::HandOver::accepted);
    EXPECT_TRUE(runUntil([] {
        QWidget* uploads = findWindow(WindowID::uploads);
        return uploads != nullptr && uploads->isVisible();
    })) << "the link did not open the uploads window";
}

/// A copy of this program started as the program on the world's desktop, with a home of its own.
std::unique_ptr<test::AppProcess> startProgram(const TempDir& home, const std::string& path) {
    std::vector<std::string> environment = privateHome(home.path());
    environment.insert(environment.end(),
                       {
                           "DISPLAY=" + world->x->display(),
                           "QT_QPA_PLATFORM=xcb",
                           "DBUS_SESSION_BUS_ADDRESS=" + world->keyring->address(),
                           "PULSE_SERVER=" + world->pulse->server(),
                           "PATH=/usr/bin:/bin",
                           "QV_BINARY_DIR=" + binaryDir(),
                           std::string(kApiEndpointVariable) + "=" + world->backend->apiEndpoint(),
                       });
    return std::make_unique<test::AppProcess>(
        test::AppProcess::Options{Relaunch::ownExecutable(),
                                  {std::string(kQuitPathArgument) + path},
                                  environment,
                                  home / "program.log",
                                  {}});
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

/// The wait status of `pid` once it has ended within `limit`. A copy a relaunch started is this process's to
/// reap once the program that started it has gone: this process takes in its orphans (main()).
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    test::waitUntil(limit, [&] {
        int reaped = 0;
        if (::waitpid(pid, &reaped, WNOHANG) == pid) {
            status = reaped;
        }
        return status.has_value();
    });
    return status;
}

bool exitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(ApplicationOnX, EachQuitPathEndsTheProgramAfterItsTerminationWork) {
    struct Path {
        const char* name;
        /// The session's SIGTERM ends it, once it is ready.
        bool signalled;
        /// The quit questions asked on the way.
        std::size_t questions;
        /// The program starts a copy of itself that takes over (and is ended by the session).
        bool relaunches;
    };
    const Path paths[] = {
        {"status-menu", false, 0, false},
        {"status-menu-with-uploads-pending", false, 2, false},
        {"termination-signal", true, 0, false},
        {"settings-restart", false, 0, true},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        TempDir home("qv-quit-path");
        auto program = startProgram(home, path.name);
        if (path.signalled) {
            ASSERT_TRUE(program->waitForOutput("[quit-path] ready for the signal", 90s)) << program->output();
            program->signal(SIGTERM);
        }
        const auto status = program->waitForExit(90s);
        ASSERT_TRUE(status) << "the program did not end\n" << program->output();
        EXPECT_TRUE(exitedCleanly(status)) << test::describeWaitStatus(*status) << "\n" << program->output();

        if (path.relaunches) {
            ASSERT_TRUE(program->waitForOutput("[quit-path] relaunched copy ready", 90s))
                << program->output();
            const std::string output = program->output();
            std::smatch match;
            ASSERT_TRUE(std::regex_search(
                output, match,
                std::regex(R"(relaunched copy (\d+) started once (\d+) was (\w+), with arguments: (.*))")))
                << output;
            const pid_t copy = std::stoi(match[1]);
            EXPECT_EQ(match[2], std::to_string(program->pid()));
            EXPECT_EQ(match[3], "gone") << "the copy did not wait for the program to end";
            EXPECT_EQ(match[4], std::string(kQuitPathArgument) + path.name);
            const auto copyStatus = reap(copy, 90s);
            if (!copyStatus) {
                ::kill(copy, SIGKILL);
                reap(copy, 10s);
            }
            ASSERT_TRUE(copyStatus) << "the relaunched copy did not end\n" << program->output();
            EXPECT_TRUE(exitedCleanly(copyStatus)) << test::describeWaitStatus(*copyStatus) << "\n"
                                                   << program->output();
        }

        const std::string output = program->output();
        const std::string question = std::string("question: ") + kQuitQuestion + " [Quit, Cancel]";
        EXPECT_EQ(occurrences(output, question), path.questions) << output;
        EXPECT_EQ(occurrences(output, "[quit-path] question:"), path.questions) << output;
        // The termination work ran once in every copy: the queue vacuumed, the loop ended.
        const std::size_t copies = path.relaunches ? 2 : 1;
        EXPECT_EQ(occurrences(output, "[AppDelegate] Application will terminate"), copies) << output;
        EXPECT_EQ(occurrences(output, "[AppDelegate] Database vacuumed successfully on app termination"),
                  copies)
            << output;
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with(qv::kQuitPathArgument)) {
            qv::runAsProgram(std::string(argument.substr(qv::kQuitPathArgument.size())), argc, argv);
        }
    }
    if (std::getenv(qv::Relaunch::kWaitForPidVariable) != nullptr) {
        // A relaunch that lost its arguments: this copy must not start the tests over.
        qv::say("relaunched copy without its quit path");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    qv::World world;
    try {
        for (const auto& variable : qv::privateHome(world.home.path())) {
            const auto equals = variable.find('=');
            setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        world.keyring = std::make_unique<qv::PrivateKeyring>();
        world.pulse = std::make_unique<qv::PulseSession>();
        setenv("PULSE_SERVER", world.pulse->server().c_str(), 1);
        world.x = std::make_unique<qv::XvfbSession>(qv::XvfbOptions{1280, 800, true});
        setenv("DISPLAY", world.x->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        world.backend = std::make_unique<qv::test::FakeBackend>();
        world.backend->setGate(qv::test::FakeBackend::Route::CreateRecording, world.recordingsHeld);
        setenv(qv::kApiEndpointVariable, world.backend->apiEndpoint().c_str(), 1);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the test desktop could not start: %s\n", error.what());
        return 1;
    }
    qv::world = &world;
    // A copy a relaunch starts outlives the program that started it: it comes to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    int status = 1;
    {
        QApplication application(argc, argv);
        static qv::QtMainExecutor executor(&application);
        qv::MainExecutor::set(&executor);
        // The window manager announces itself before it maps windows: a probe shown until it is exposed keeps
        // the program's first windows from racing its start.
        {
            QWidget probe;
            probe.setGeometry(0, 0, 10, 10);
            probe.show();
            if (!qv::runUntil([&] { return probe.windowHandle() && probe.windowHandle()->isExposed(); },
                              std::chrono::seconds(60))) {
                std::fprintf(stderr, "the window manager mapped no window within a minute\n");
                return 1;
            }
        }
        // The session the program finds in the keyring, signed in earlier.
        qv::Bundle::setMain(qv::programBundle());
        world.sessionToken = world.backend->issueSessionToken("user-1", "person@example.com");
        qv::TokenCache::shared()->storeToken(world.sessionToken);
        status = RUN_ALL_TESTS();
        // The program made here is never torn down, as the program never is: the helpers stop and the process
        // leaves without destructors, before the event loop could see its display go.
        world.recordingsHeld->release();
        world.x.reset();
        world.pulse.reset();
        world.keyring.reset();
        std::filesystem::remove_all(world.home.path());
        std::fflush(nullptr);
        ::_exit(status);
    }
}
