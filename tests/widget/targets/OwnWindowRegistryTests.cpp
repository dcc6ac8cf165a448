/*
 * Checks a registry that keeps a frame per window name, says whether a point lies in one of them,
 * and holds a flag for the teleprompter's key focus. The first tests cover edges, replacement and
 * removal; the last one runs a writer against three readers to exercise the shared state across
 * threads.
 */
#include "widget/targets/OwnWindowRegistry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(OwnWindowRegistry, PointsOnTheMinimumEdgesAreInsideAndOnTheMaximumEdgesOutside) {
    OwnWindowRegistry registry;
    EXPECT_FALSE(registry.isPointInOwnWindow({0, 0}));
    // Covers x from 100 up to but not including 400, and y from 200 up to but not including 250,
    // which the cases below probe on both sides.
    registry.setFrame(kTeleprompterWindowName, Rect(100, 200, 300, 50));
    struct Case {
        Point point;
        bool inside;
    };
    for (const Case& c : std::vector<Case>{{{100, 200}, true},
                                           {{399.9, 249.9}, true},
                                           {{400, 220}, false},
                                           {{150, 250}, false},
                                           {{99.9, 220}, false}}) {
        EXPECT_EQ(registry.isPointInOwnWindow(c.point), c.inside) << c.point.x << "," << c.point.y;
    }
}

TEST(OwnWindowRegistry, ReRegisteringReplacesTheFrameAndAnyOfSeveralFramesCounts) {
    OwnWindowRegistry registry;
    registry.setFrame("teleprompter", Rect(0, 0, 10, 10));
    registry.setFrame("teleprompter", Rect(50, 50, 10, 10));
    // Frames are kept by name, so the first rectangle is gone and a point inside it no longer
    // counts.
    EXPECT_FALSE(registry.isPointInOwnWindow({5, 5}));
    EXPECT_TRUE(registry.isPointInOwnWindow({55, 55}));
    registry.setFrame("other", Rect(0, 0, 100, 100));
    EXPECT_TRUE(registry.isPointInOwnWindow({5, 5}));
    // Removing a name that was not registered changes nothing.
    registry.removeFrame("absent");
    registry.removeFrame("other");
    EXPECT_FALSE(registry.isPointInOwnWindow({5, 5}));
}

TEST(OwnWindowRegistry, HidingThePanelDropsItsFrameAndItsKeyFocus) {
    OwnWindowRegistry registry;
    registry.setFrame(kTeleprompterWindowName, Rect(0, 0, 10, 10));
    registry.setTeleprompterHasKeyFocus(true);
    EXPECT_TRUE(registry.teleprompterHasKeyFocus());
    registry.teleprompterHidden();
    EXPECT_FALSE(registry.isPointInOwnWindow({5, 5}));
    EXPECT_FALSE(registry.teleprompterHasKeyFocus());
}

TEST(OwnWindowRegistry, WritersOnOneThreadAndReadersOnOthersDoNotRace) {
    OwnWindowRegistry registry;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            registry.setFrame(kTeleprompterWindowName, Rect(i, 0, 10, 10));
            registry.setTeleprompterHasKeyFocus(i % 2 == 0);
            if (i % 7 == 0) {
                registry.teleprompterHidden();
            }
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                (void)registry.isPointInOwnWindow({static_cast<double>(i), 5});
                (void)registry.teleprompterHasKeyFocus();
            }
        });
    }
    writer.join();
    for (auto& t : readers) {
        t.join();
    }
    // After the joins a last hide puts the registry in a known state, however the threads
    // interleaved.
    registry.teleprompterHidden();
    EXPECT_FALSE(registry.teleprompterHasKeyFocus());
}

} // namespace
} // namespace qv
