/*
 * Checks a cache that asks a lookup function for application icons and remembers the hits, up to a
 * count limit. A fake desktop provides the lookup and counts its calls, so a request that raises
 * the count was a miss and one that does not was answered from memory. Values are packed into a
 * one-pixel image and read back, which shows whose icon came back and from which generation.
 */
#include "widget/targets/IconCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace qv {
namespace {

// An icon whose single pixel tells which application and which lookup made it.
QImage pixel(int value) {
    QImage image(1, 1, QImage::Format_ARGB32);
    // The low byte goes to red and the next to green, so 300 becomes red 44 and green 1; valueOf()
    // puts them together again, which holds for 0 to 65535.
    image.setPixel(0, 0, qRgba(value & 0xff, (value >> 8) & 0xff, 0, 0xff));
    return image;
}

int valueOf(const QImage& image) {
    const QRgb rgb = image.pixel(0, 0);
    return qRed(rgb) | (qGreen(rgb) << 8);
}

// The desktop as the lookup sees it: installed applications by id; every lookup is counted.
struct FakeDesktop {
    // Has no lock: the threaded test fills it before its threads start, and they only read it.
    std::map<std::string, int> installed;
    std::atomic<int> lookups{0};
    std::atomic<int> generation{0};

    // The function keeps a pointer to this object, so the desktop has to outlive the cache; the
    // tests declare it first.
    IconCache::Lookup lookup() {
        return [this](const std::string& id) -> std::optional<QImage> {
            ++lookups;
            auto found = installed.find(id);
            if (found == installed.end()) {
                return std::nullopt;
            }
            return pixel(found->second + generation.load());
        };
    }
};

TEST(IconCache, KeysAreTheBundleIdentifierBehindAFixedPrefix) {
    EXPECT_EQ(IconCache::key("org.Example.Editor"), "bundle:org.Example.Editor");
    EXPECT_EQ(IconCache::key(""), "bundle:");
}

TEST(IconCache, AKnownApplicationIsLookedUpOnceAndAnUnknownOneEveryTime) {
    FakeDesktop desktop;
    desktop.installed = {{"org.editor", 1}};
    IconCache cache(desktop.lookup());

    ASSERT_TRUE(cache.icon("org.editor"));
    EXPECT_EQ(valueOf(*cache.icon("org.editor")), 1);
    EXPECT_EQ(desktop.lookups, 1);

    EXPECT_FALSE(cache.icon("org.missing"));
    EXPECT_FALSE(cache.icon("org.missing"));
    EXPECT_EQ(desktop.lookups, 3);
    EXPECT_EQ(cache.count(), 1u);
    // Installed meanwhile: found at the next request, since the miss was not remembered.
    desktop.installed["org.missing"] = 2;
    EXPECT_EQ(valueOf(*cache.icon("org.missing")), 2);
}

TEST(IconCache, ResigningActiveMakesTheNextRequestReadTheDesktopAgain) {
    FakeDesktop desktop;
    desktop.installed = {{"org.editor", 1}};
    IconCache cache(desktop.lookup());
    EXPECT_EQ(valueOf(*cache.icon("org.editor")), 1);
    desktop.generation = 10; // the icon changed on disk
    EXPECT_EQ(valueOf(*cache.icon("org.editor")), 1);
    cache.removeAllObjects();
    // 1 from the installed entry plus generation 10.
    EXPECT_EQ(valueOf(*cache.icon("org.editor")), 11);
    EXPECT_EQ(desktop.lookups, 2);
}

TEST(IconCache, PastTheCountLimitTheLeastRecentlyUsedIconGoes) {
    FakeDesktop desktop;
    for (int i = 0; i < 4; ++i) {
        desktop.installed["app" + std::to_string(i)] = i;
    }
    IconCache cache(desktop.lookup(), 3);
    cache.icon("app0");
    cache.icon("app1");
    cache.icon("app2");
    cache.icon("app0"); // used again: app1 is now the oldest
    cache.icon("app3");
    EXPECT_EQ(cache.count(), 3u);
    const int before = desktop.lookups;
    cache.icon("app0");
    cache.icon("app2");
    cache.icon("app3");
    EXPECT_EQ(desktop.lookups, before);
    cache.icon("app1");
    EXPECT_EQ(desktop.lookups, before + 1);
}

TEST(IconCache, ConcurrentRequestsAndClearsKeepEveryAnswerRight) {
    FakeDesktop desktop;
    for (int i = 0; i < 16; ++i) {
        desktop.installed["app" + std::to_string(i)] = i;
    }
    IconCache cache(desktop.lookup(), 8);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 2000; ++n) {
                // 7 and 17 share no factor, so 17 successive values of n ask for every application
                // once, the missing one included. With 16 icons and room for 8, evictions keep
                // happening alongside the clears.
                const int app = (n * 7 + t) % 17; // app16 is not installed
                const auto icon = cache.icon("app" + std::to_string(app));
                if (app == 16 ? icon.has_value() : (!icon || valueOf(*icon) != app)) {
                    ++wrong;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
            cache.removeAllObjects();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache.count(), 8u);
}

} // namespace
} // namespace qv
