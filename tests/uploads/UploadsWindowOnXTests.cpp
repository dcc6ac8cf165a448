// The uploads window as the program shows it, on a private X server: the four tabs over a real queue file,
// read on the queue's own reader threads, with screenshots compared against references.

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "coreui/CustomTabView.h"
#include "coreui/Environment.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserFolders.h"
#include "platform/ui/AlertPresenter.h"
#include "support/TempDir.h"
#include "support/doubles/FakeNetworkPathMonitor.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "uploads/InProgressView.h"
#include "uploads/UploadsView.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {
namespace {

using S = UploadPartStatus;

// Each test gets a window over a freshly filled queue. The view belongs to the window through Qt's
// parent link, so the raw pointers `window` and `view` are good only until TearDown deletes the
// window.
class UploadsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        pinFonts(13);
        SQLiteServiceOptions options;
        // The queue, the view and the rows share one manual clock, so ages and backoffs shown in
        // the window come out the same on each run.
        options.clock = &clock;
        queue = SQLiteService::create(false, options); // a file, read on the pool's reader threads
        // The rows go in before the view exists, so its first load already finds them.
        fillQueue();
        auto monitor = std::make_unique<FakeNetworkPathMonitor>();
        // The raw pointer is taken before the move because `monitor` is empty afterwards;
        // deliver() needs it to feed further paths to the fake.
        path = monitor.get();
        network = NetworkMonitor::create(std::move(monitor));
        deliver({NetworkPathStatus::satisfied, {{"eth0", 2, NetworkInterfaceType::wiredEthernet}}});
        api = std::make_shared<APIService>();
        // This state is shared by the whole process and a test below switches it off, so it is set
        // afresh here.
        APIService::TokenState::shared().validToken.set(true);

        UploadsViewOptions viewOptions;
        viewOptions.clock = &clock;
        viewOptions.alerts = &alerts;
        viewOptions.links.developmentBuild = false;
        viewOptions.links.websiteEndpoint = [] {
            return std::string("http://127.0.0.1:9");
        };
        window = new QWidget;
        window->setWindowTitle("Uploads");
        // The reference images and the tab position compared in window coordinates both depend on
        // this size.
        window->setFixedSize(700, 525);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new UploadsView(viewOptions);
        setEnvironment<SQLiteServiceKey>(view, queue);
        setEnvironment<NetworkMonitorKey>(view, network);
        setEnvironment<APIServiceKey>(view, api);
        layout->addWidget(view);
    }

    void TearDown() override {
        // The hook goes first: a test's hook may refer to that test's locals, which no longer
        // exist once TearDown runs.
        queue->db().dbPool().setAccessHook(nullptr);
        // Deleting the window deletes the view too, while the network and the queue it uses still
        // have an owner here.
        delete window;
        settleEvents();
        network.reset();
        queue.reset();
        fenceBlockingPool();
    }

    // The queue's reads resumed their callers from the blocking pool's threads by posting to the main
    // executor through Qt, whose locks the thread sanitizer cannot see. One job per thread of the pool, each
    // holding its thread until all have started, orders everything those threads did before this point before
    // the program's end, where the main executor is destroyed.
    static void fenceBlockingPool() {
        ThreadPool& pool = ThreadPool::io();
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t count = 0;
        // Waiters need a flag that stays set. With 4 threads the first to leave raises `count` to
        // 5, so a waiter testing for 4 would sleep on.
        bool all = false;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            pool.post([&] {
                std::unique_lock lock(mutex);
                // Nobody can leave before the last arrival, so during this phase `count` runs from
                // 1 to the pool's size exactly.
                if (++count == pool.size()) {
                    all = true;
                    arrived.notify_all();
                }
                // Waiting here also stops one quick thread from taking several of the jobs and
                // leaving another thread without one.
                arrived.wait(lock, [&] { return all; });
                ++count;
                arrived.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        // Each job counts twice, on arrival and on leaving, so 4 threads end at 8. The jobs hold
        // references to this function's locals, and returning at 4 would destroy those under them.
        arrived.wait(lock, [&] { return count == 2 * pool.size(); });
    }

    void deliver(NetworkPath next) {
        path->deliver(std::move(next));
        // The wait makes the new path visible to the test before the next step. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(runUntil(
            [&] { return network->isConnected().get() == (next.status == NetworkPathStatus::satisfied); }));
    }

    // Writes the row straight into the database, past any upload logic. The path, such as
    // "screen1" in the recording's folder, is only text here: no file is made.
    void addPart(const std::string& uuid, const std::string& type, std::int64_t sequence, S status,
                 std::optional<Date> backoff = std::nullopt) {
        UploadPart part;
        part.filepath = (home / uuid / (type + std::to_string(sequence))).string();
        part.status = rawValue(status);
        part.createdAt = Date::now(clock);
        part.uuid = uuid;
        part.sequence = sequence;
        part.type = type;
        part.backoffUntil = backoff;
        queue->db().dbPool().write([&](db::Connection& c) { part.insert(c); });
    }
    // The age is subtracted from the manual clock, so a smaller `secondsAgo` makes a newer
    // recording.
    void addRecording(const std::string& uuid, std::optional<std::string> shareId, double secondsAgo) {
        Upload row{std::nullopt, uuid, Date::now(clock).addingSeconds(-secondsAgo), "{}", std::move(shareId)};
        queue->db().dbPool().write([&](db::Connection& c) { row.insert(c); });
    }
    void fillQueue() {
        // Ten minutes ahead of a clock that no test here advances, so parts given this backoff
        // stay delayed for the whole test.
        const Date later = Date::now(clock).addingSeconds(600);
        addRecording("5E0C1D4A-DONE", "k3Jd9aQ", 300);
        addPart("5E0C1D4A-DONE", "screen", 1, S::uploaded);
        addRecording("9A2B-OLDER-DONE", "p0Lm2Zx", 7200);
        addPart("9A2B-OLDER-DONE", "screen", 1, S::removed);
        // Two of three parts failed and one got through, so the recording is a mixed case; the
        // next one has failed without any share id.
        addRecording("B1F4-FAIL", "f4iLeD1", 200);
        addPart("B1F4-FAIL", "screen", 1, S::failed);
        addPart("B1F4-FAIL", "screen", 2, S::failed);
        addPart("B1F4-FAIL", "audio", 1, S::uploaded);
        addRecording("C7D2-NO-SHARE-FAIL", std::nullopt, 150);
        addPart("C7D2-NO-SHARE-FAIL", "camera", 1, S::failed);
        // Seven parts in four situations: four uploaded, one uploading, one pending and free to
        // go, and one pending but held by its backoff.
        addRecording("D3E9-UPLOADING", "uP10ad5", 100);
        for (int n = 1; n <= 3; ++n) {
            addPart("D3E9-UPLOADING", "screen", n, S::uploaded);
        }
        addPart("D3E9-UPLOADING", "screen", 4, S::uploading);
        addPart("D3E9-UPLOADING", "screen", 5, S::pending);
        addPart("D3E9-UPLOADING", "audio", 1, S::uploaded);
        addPart("D3E9-UPLOADING", "audio", 2, S::pending, later);
        // Both unsent parts are in backoff, so nothing of this recording could go out now.
        addRecording("E8F1-DELAYED", std::nullopt, 50);
        addPart("E8F1-DELAYED", "camera", 1, S::pending, later);
        addPart("E8F1-DELAYED", "camera", 2, S::pending, later);
        addPart("E8F1-DELAYED", "camera", 3, S::uploaded);
    }

    /// Shows the window and waits for the first full load.
    UploadsContentView* open() {
        window->show();
        // The content may still be null at first, hence the check before its use. fillQueue()
        // provides finished recordings, so a non-empty completed list means a load has arrived. On
        // a timeout the result may be null, which is why callers assert on it.
        EXPECT_TRUE(runUntil([&] {
            return view->content() && !view->content()->dataSource()->completedUploads.get().empty();
        }));
        settleEvents();
        return view->content();
    }

    void expectScreenshot(const std::string& name) {
        settleEvents();
        EXPECT_TRUE(matchesReference(window->grab().toImage(), "uploads", name));
    }

    TempDir home{"qv-uploads-window"};
    // Declared after `home`, so the override ends before the directory is removed. `clock`
    // likewise precedes the queue that holds its address.
    UserFolders::ScopedOverride folders{makePrivateUserFolders(home.path())};
    ManualClock clock;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<SQLiteService> queue;
    FakeNetworkPathMonitor* path = nullptr;
    std::shared_ptr<NetworkMonitor> network;
    std::shared_ptr<APIService> api;
    QWidget* window = nullptr;
    UploadsView* view = nullptr;
};

TEST_F(UploadsWindowTest, EachTabLooksAsItsReference) {
    UploadsContentView* content = open();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->selectedTab(), UploadTab::information);
    expectScreenshot("uploads-information");
    // The "Completed" tab a person (and the journey test) clicks lies where the window says.
    for (QWidget* tabs : view->findChildren<QWidget*>()) {
        if (auto* bar = dynamic_cast<CustomTabView*>(tabs)) {
            // Tabs count from 0, so item 2 is the third one.
            QWidget* completed = bar->item(2);
            EXPECT_EQ(completed->mapTo(window, completed->rect().center()), UploadsView::kCompletedTabCentre);
        }
    }
    for (auto [tab, name] : {std::pair{UploadTab::inProgress, "uploads-in-progress"},
                             std::pair{UploadTab::completed, "uploads-completed"},
                             std::pair{UploadTab::failed, "uploads-failed"}}) {
        content->selectTab(tab);
        EXPECT_EQ(content->selectedTab(), tab);
        expectScreenshot(name);
    }

    // Offline and behind a VPN-like interface, the notices replace the tips without reopening the tab.
    deliver({NetworkPathStatus::unsatisfied, {}});
    content->selectTab(UploadTab::inProgress);
    expectScreenshot("uploads-in-progress-offline");
    deliver({NetworkPathStatus::satisfied, {{"tun0", 7, NetworkInterfaceType::other}}});
    APIService::TokenState::shared().validToken.set(false);
    content->selectTab(UploadTab::information);
    expectScreenshot("uploads-information-vpn-signed-out");
    // Restored because the token state outlives this test.
    APIService::TokenState::shared().validToken.set(true);
}

TEST_F(UploadsWindowTest, SummariesAreReadOffTheMainThreadWhileTheWindowKeepsResponding) {
    UploadsContentView* content = open();
    ASSERT_NE(content, nullptr);
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    bool release = false;
    std::vector<std::thread::id> readers;
    // The hook runs on whichever thread touches the database, notes that thread and holds it
    // there. Waiting gives up the mutex, so the main thread can still look at `holding`.
    queue->db().dbPool().setAccessHook([&](db::DatabaseAccess) {
        std::unique_lock lock(mutex);
        readers.push_back(std::this_thread::get_id());
        holding = true;
        released.wait(lock, [&] { return release; });
    });
    auto load = spawn(MainExecutor::get(), content->dataSource()->loadAll());
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        return holding;
    }));
    // A query is held inside the database: the event loop still runs, and the window still switches tabs.
    bool ticked = false;
    // A zero timer fires only when the event loop turns, so the tick proves the main thread is not
    // blocked by the held query.
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(runUntil([&] { return ticked; }, std::chrono::seconds(5)));
    content->selectTab(UploadTab::failed);
    EXPECT_EQ(content->selectedTab(), UploadTab::failed);
    // The tab was switched while the load was still outstanding, not after it had quietly
    // finished.
    EXPECT_FALSE(load.isDone());
    {
        // Set under the mutex, so a reader cannot test the flag, miss the notification and then
        // sleep. The flag stays true, and later accesses pass straight through.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(runUntil([&] { return load.isDone(); }));
    queue->db().dbPool().setAccessHook(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(readers.empty());
    for (const auto& id : readers) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(UploadsWindowTest, AFailedRetryShowsTheErrorAlertAndClosingStopsPolling) {
    UploadsContentView* content = open();
    ASSERT_NE(content, nullptr);
    content->selectTab(UploadTab::failed);
    settleEvents();
    // Only accesses other than reads fail, so the lists can still load while the retry's write
    // cannot succeed.
    queue->db().dbPool().setAccessHook([](db::DatabaseAccess access) {
        if (access != db::DatabaseAccess::read) {
            throw db::DatabaseError(10, "disk I/O error");
        }
    });
    QPushButton* retry = nullptr;
    // Retry buttons share one object name; the parent's object name, the recording's uuid, tells
    // them apart.
    for (auto* pill : window->findChildren<PillButton*>("retry")) {
        if (pill->parentWidget()->objectName() == "B1F4-FAIL") {
            retry = pill;
        }
    }
    ASSERT_NE(retry, nullptr);
    retry->click();
    ASSERT_TRUE(runUntil([&] { return alerts.openCount() == 1; })) << "no alert";
    EXPECT_EQ(alerts.shown().back().alert.messageText, "Error");
    EXPECT_EQ(alerts.shown().back().alert.informativeText, "Failed to retry recording. Please try again.");
    // The button must come back while the alert is still open, before it is answered.
    EXPECT_TRUE(runUntil([&] { return retry->isEnabled(); }));
    ASSERT_TRUE(alerts.answer("OK"));
    EXPECT_FALSE(content->dataSource()->errorMessage.get());

    EXPECT_TRUE(content->isPolling());
    // Closing does not delete the window, so `content` can still be asked afterwards. It was on
    // the failed tab and must be back on the first.
    window->close();
    settleEvents();
    EXPECT_FALSE(content->isPolling());
    EXPECT_EQ(content->selectedTab(), UploadTab::information);
}

} // namespace
} // namespace qv
