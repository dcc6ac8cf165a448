#include "core/foundation/BeforeRetryHook.h"
#include "core/foundation/ProjectStateDelegate.h"
#include "core/foundation/UserInfoProvider.h"

#include "platform/async/SyncWait.h"

#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UserInfoProviderSeam, NobodyIsSignedInUntilAProviderIsInstalled) {
    EXPECT_EQ(UserInfoProvider::shared()->userInfo(), UserInfo{});
    auto fake = std::make_shared<FakeUserInfoProvider>(UserInfo{std::nullopt, "a@b.c", "u1"});
    {
        ScopedUserInfoProvider scoped(fake);
        EXPECT_EQ(UserInfoProvider::shared()->userInfo().userId, "u1");
        fake->setUserId(std::nullopt);
        EXPECT_EQ(UserInfoProvider::shared()->userInfo().userId, std::nullopt);
        EXPECT_EQ(UserInfoProvider::shared()->userInfo().email, "a@b.c");
    }
    EXPECT_EQ(UserInfoProvider::shared()->userInfo(), UserInfo{});
}

TEST(BeforeRetryHookSeam, RecordsItsCallsInTheSharedLogAndDoesNothingOnceGone) {
    auto log = std::make_shared<CallLog>();
    auto engine = FakeBeforeRetryHook::make(log);
    BeforeRetryHook hook = engine->hook();

    syncWait(hook());
    log->append("write");
    syncWait(hook());
    EXPECT_EQ(engine->callCount(), 2);
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"onBeforeRetry", "write", "onBeforeRetry"}));

    engine.reset();
    syncWait(hook()); // the engine is gone: nothing happens, nothing fails
    EXPECT_EQ(log->entries().size(), 3u);
}

TEST(ProjectStateDelegateSeam, CountsCallsFromAnyThread) {
    auto delegate = std::make_shared<FakeProjectStateDelegate>();
    std::weak_ptr<ProjectStateDelegate> weak = delegate;
    std::thread caller([weak] {
        for (int i = 0; i < 2; ++i) {
            if (auto strong = weak.lock())
                syncWait(strong->projectStateDidSetTimestamp());
        }
    });
    EXPECT_TRUE(delegate->waitForCalls(2));
    caller.join();
    EXPECT_EQ(delegate->callCount(), 2);
}

} // namespace
} // namespace qv
