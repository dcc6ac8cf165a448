/*
 * Checks the updater's delegate: which channels it allows, what it logs about a feed, and how a
 * found update travels on to the manager. The channel and log cases build a delegate by themselves
 * over a store and the manual executor. The others take the one made with the manager, where the
 * delegate's own state changes at once and the manager's follows on drain().
 */
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

class UpdaterDelegateTest : public ::testing::Test, public ManagerFixture {};

TEST_F(UpdaterDelegateTest, OnlyTheExactBetaChannelWidensTheAllowedSet) {
    // The stored text is returned unchanged by updateChannel(), but only an exact match adds beta:
    // a capital letter or a trailing space leaves release alone.
    const std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> cases = {
        {std::nullopt, {"release"}},
        {"beta", {"beta", "release"}},
        {"Beta", {"release"}},
        {"beta ", {"release"}}};
    for (const auto& [stored, allowed] : cases) {
        auto store = UserDefaults::inMemory();
        // With no value the key stays absent, which tests the fallback to release.
        if (stored) {
            store->set("updateChannel", *stored);
        }
        UpdaterDelegate delegate(*store, main);
        EXPECT_EQ(delegate.updateChannel(), stored.value_or("release"));
        EXPECT_EQ(delegate.allowedChannels(), allowed) << stored.value_or("<none>");
    }
}

TEST_F(UpdaterDelegateTest, TheAppcastLogListsAtMostTenItems) {
    UpdaterDelegate delegate(*defaults, main);
    // Twelve items go over the limit and ten just meet it, so the second round must not end with a
    // line about more items.
    for (const std::size_t count : {std::size_t{12}, std::size_t{10}}) {
        logs.clear();
        Appcast appcast;
        for (std::size_t i = 0; i < count; ++i) {
            // Item 0 is critical and item 1 has no channel, so the first two lines cover both
            // forms of each field.
            appcast.items.push_back(item("1." + std::to_string(i), i == 0,
                                         i == 1 ? std::nullopt : std::optional<std::string>("beta")));
        }
        delegate.didFinishLoadingAppcast(appcast);
        const auto texts = logs.texts();
        // Three lines come before this heading, so the items start at index 4.
        EXPECT_EQ(texts.at(3), "[UpdateManager] Items in appcast: " + std::to_string(count));
        EXPECT_EQ(texts.at(4), "- 1.0 (build 1.0.0) - channel: beta - critical: true");
        EXPECT_EQ(texts.at(5), "- 1.1 (build 1.1.0) - channel: none - critical: false");
        // For 12 items that is 4 + 10 + 1 = 15 lines, and for 10 items 14.
        EXPECT_EQ(texts.size(), count == 12 ? 4u + 10u + 1u : 4u + 10u);
        if (count == 12) {
            EXPECT_EQ(texts.back(), "... and 2 more items");
        }
    }
}

TEST_F(UpdaterDelegateTest, FeedTextIsEscapedAndCappedBeforeItIsLogged) {
    UpdaterDelegate delegate(*defaults, main);
    Appcast appcast;
    // Logged as it stands, the line break would make the rest of the version look like a log line
    // of the manager's own.
    AppcastItem forged = item("3.0\n[UpdateManager] Will relaunch application");
    forged.channel = std::string(500, 'x');
    appcast.items.push_back(forged);
    delegate.didFinishLoadingAppcast(appcast);
    for (const auto& text : logs.texts()) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // The channel alone is 500 characters long, so a line under 300 shows that it was cut.
        EXPECT_LT(text.size(), 300u) << text;
    }
    // The words are still in the log, but inside a longer line: contains() does not match them
    // there, while containsSubstring() does.
    EXPECT_FALSE(logs.contains("[UpdateManager] Will relaunch application"));
    EXPECT_TRUE(logs.containsSubstring("3.0\\n[UpdateManager] Will relaunch application"));
    EXPECT_EQ(escapedFeedText("a\x1b[2Jb\tc"), "a\\x1b[2Jb\\tc");
    // The limit counts characters, not bytes: each é takes two bytes in UTF-8, yet a limit of 2
    // keeps two whole letters before the ellipsis.
    EXPECT_EQ(escapedFeedText("ééé", 2), "éé…");
}

TEST_F(UpdaterDelegateTest, ACriticalUpdateReachesTheManagerAfterTheCallbackReturns) {
    auto manager = make();
    auto& delegate = manager->updaterDelegate();
    delegate.didFindValidUpdate(item("2.0", true));
    EXPECT_TRUE(delegate.isCriticalUpdate().get());
    // The manager is told through a queued task, so it is still unchanged when the callback
    // returns.
    EXPECT_FALSE(manager->isCriticalUpdate().get());
    drain();
    EXPECT_TRUE(manager->isCriticalUpdate().get());

    // A later plain update and a not-found leave the manager's critical state alone.
    delegate.didFindValidUpdate(item("2.1"));
    // The delegate's flag describes the latest find, while the manager keeps the critical update
    // it was given.
    EXPECT_FALSE(delegate.isCriticalUpdate().get());
    delegate.didNotFindUpdate();
    drain();
    EXPECT_FALSE(delegate.isUpdateAvailable().get());
    EXPECT_TRUE(manager->isCriticalUpdate().get());
    // False leaves the install to the updater, and the closure fails the test if it is called.
    EXPECT_FALSE(delegate.willInstallUpdateOnQuit(item("2.1"), [] { FAIL(); }));
}

TEST_F(UpdaterDelegateTest, ACriticalUpdateAfterTheManagerIsGoneIsOnlyLogged) {
    auto manager = make();
    // Keeps the delegate alive while its other holders and the manager are released below.
    auto delegate = updater->delegate;
    updater->delegate.reset();
    updater->driver.reset();
    manager.reset();
    delegate->didFindValidUpdate(item("2.0", true));
    drain();
    EXPECT_TRUE(logs.contains("[UpdateManager] 🚨 CRITICAL UPDATE DETECTED: 2.0"));
    // The find is logged by the delegate itself, but with no manager left nothing posts the
    // notification.
    EXPECT_EQ(criticalPosts, 0);
}

} // namespace
} // namespace qv::test
