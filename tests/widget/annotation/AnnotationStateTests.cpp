// The drawing model: strokes begun, grown and finished, undo and clear with what they notify, the pen a
// stroke keeps, and each finished stroke fading on its own on the manual clock.

#include "platform/async/ManualExecutor.h"
#include "platform/base/Uuid.h"
#include "widget/annotation/AnnotationState.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Three counters keep the channels apart: `posted` counts notifications through the center, the
// other two count changes of the finished strokes and of the open one. The model is held by
// pointer so that a test can destroy it before the clock and executor.
class AnnotationStateTest : public ::testing::Test {
protected:
    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    std::unique_ptr<AnnotationState> model =
        std::make_unique<AnnotationState>(main, clock, *defaults, center);
    int posted = 0;
    int strokesNotices = 0;
    int currentNotices = 0;
    ObserverToken postedToken =
        center.addObserver(AnnotationState::kStrokesChanged, [this](const Notification&) { ++posted; });
    ObserverToken strokesToken =
        model->strokesObservable().observe([this](const auto&) { ++strokesNotices; });
    ObserverToken currentToken =
        model->currentStrokeObservable().observe([this](const auto&) { ++currentNotices; });

    /// One gesture of `points` points along a diagonal starting at `x`.
    void draw(int points, double x = 10) {
        // Point i lies at (x + i, x + 2i): five points from 10 end at (14, 18). One point makes a
        // begin and an end with nothing between, as a click does.
        model->beginStroke({x, x});
        for (int i = 1; i < points; ++i) {
            model->extendStroke({x + i, x + 2 * i});
        }
        model->endStroke();
    }

    void advance(Clock::Duration d) { clock.advance(d, main); }
};

TEST_F(AnnotationStateTest, AGestureKeepsItsStrokeOnlyWithTwoPointsOrMore) {
    struct Case {
        int points;
        std::size_t kept;
        std::size_t fades;
    };
    for (const Case c : {Case{1, 0, 0}, Case{2, 1, 1}, Case{5, 1, 1}}) {
        SCOPED_TRACE(c.points);
        model->clear();
        draw(c.points);
        ASSERT_EQ(model->strokes().size(), c.kept);
        EXPECT_FALSE(model->currentStroke());
        // The count is exact only because the previous round's timers have all run out by now.
        EXPECT_EQ(clock.pendingTimers(), c.fades) << "a dropped one-point stroke schedules no fade";
        if (c.kept) {
            EXPECT_EQ(model->strokes()[0].points.size(), static_cast<std::size_t>(c.points));
            EXPECT_EQ(model->strokes()[0].points.back(),
                      (Point{10.0 + c.points - 1, 10.0 + 2 * (c.points - 1)}));
        }
        // Well past the default 3 s, so the kept stroke fades here and the next case starts with
        // no timer pending.
        advance(10s);
    }
    EXPECT_EQ(posted, 2) << "only the fades of the two kept strokes posted";
}

TEST_F(AnnotationStateTest, AStrokeKeepsThePenItBeganWith) {
    model->selectedColor().set(AnnotationColor::blue);
    model->penSize().set(12);
    model->beginStroke({1, 1});
    // A copy, since the open stroke is gone from the model after endStroke().
    const auto begun = *model->currentStroke();
    // Changing the pen in mid-stroke must affect only strokes begun later.
    model->selectedColor().set(AnnotationColor::black);
    model->penSize().set(2);
    model->extendStroke({2, 2});
    model->endStroke();

    const auto stroke = model->strokes().at(0);
    EXPECT_TRUE(isUUIDString(stroke.id));
    EXPECT_EQ(stroke.id, begun.id) << "the id is made once, at the start";
    EXPECT_EQ(stroke.rgba, AnnotationColor::blue);
    EXPECT_EQ(stroke.lineWidth, 12);
    EXPECT_EQ(stroke.opacity, 1.0);
    EXPECT_EQ(stroke.createdAt, ManualClock::kDefaultWallStart);

    model->beginStroke({5, 5});
    EXPECT_NE(model->currentStroke()->id, stroke.id);
    // Begun without ending the stroke at (5, 5), which is dropped: the list grows by one, and the
    // new entry starts at (6, 6).
    model->beginStroke({6, 6});
    model->extendStroke({7, 7});
    model->endStroke();
    ASSERT_EQ(model->strokes().size(), 2u) << "a second begin replaces the open stroke";
    EXPECT_EQ(model->strokes()[1].points.front(), (Point{6, 6}));
}

TEST_F(AnnotationStateTest, UndoClearAndThePenNotifyOnlyOnRealChanges) {
    int penNotices = 0;
    int colorNotices = 0;
    auto pen = model->penSize().observe([&](double) { ++penNotices; });
    auto color = model->selectedColor().observe([&](std::uint32_t) { ++colorNotices; });
    // Setting a value equal to the current one must stay silent, so the test also pins the two
    // defaults.
    model->penSize().set(AnnotationState::kDefaultPenSize);
    model->selectedColor().set(AnnotationColor::red);
    EXPECT_EQ(penNotices + colorNotices, 0) << "the values they already hold";

    model->undo();
    EXPECT_EQ(strokesNotices, 0) << "undo of nothing";
    // Unlike undo with nothing to undo, clear notifies both observables even when there is nothing
    // to remove.
    model->clear();
    EXPECT_EQ(strokesNotices, 1) << "clear notifies even when empty";
    EXPECT_EQ(currentNotices, 1);

    draw(2, 1);
    draw(2, 2);
    // With strokes from 1 and 2 finished and one from 9 still open, undo removes the one from 2
    // and leaves the others.
    model->beginStroke({9, 9});
    model->undo();
    ASSERT_EQ(model->strokes().size(), 1u);
    EXPECT_EQ(model->strokes()[0].points.front(), (Point{1, 1})) << "the newest finished stroke goes";
    EXPECT_TRUE(model->currentStroke()) << "never the one being drawn";
    EXPECT_EQ(posted, 0) << "undo and clear leave the notice to their callers";
}

TEST_F(AnnotationStateTest, EachStrokeFadesOnItsOwnAfterThePreferredDelay) {
    struct Case {
        std::optional<DefaultsValue> preference;
        std::optional<int> fadesAfter; // seconds; none: stays
    };
    // A missing preference means 3 s, and a fraction is cut off, so 2.9 gives 2. Zero, negative
    // numbers and text mean that strokes stay. 9'300'000'000 s is 9.3e18 ns, just above the
    // largest signed 64-bit number, about 9.22e18.
    for (const Case& c : {Case{std::nullopt, 3}, Case{DefaultsValue(std::int64_t{10}), 10},
                          Case{DefaultsValue(2.9), 2}, Case{DefaultsValue(std::int64_t{0}), std::nullopt},
                          Case{DefaultsValue(std::int64_t{-5}), std::nullopt},
                          Case{DefaultsValue(std::string("soon")), std::nullopt},
                          // A hand-edited file: delays past the clock's range stay, not fade at once.
                          Case{DefaultsValue(std::int64_t{9'300'000'000}), std::nullopt},
                          Case{DefaultsValue(std::numeric_limits<std::int64_t>::max()), std::nullopt},
                          Case{DefaultsValue(1e10), std::nullopt}}) {
        SCOPED_TRACE(c.fadesAfter.value_or(-1));
        // Rounds whose strokes stay leave two behind, so each round starts by emptying the list
        // and the count.
        model->clear();
        posted = 0;
        if (c.preference) {
            defaults->set(AnnotationState::kAutoFadeKey, *c.preference);
        } else {
            // Removed rather than skipped, so the outcome does not depend on a value set by
            // another case.
            defaults->remove(AnnotationState::kAutoFadeKey);
        }
        draw(2, 1);
        advance(1s);
        draw(2, 2);
        const auto second = model->strokes().back().id;
        if (!c.fadesAfter) {
            // Longer than any finite delay in the table, so a stroke wrongly given one of those
            // would be gone.
            advance(60s);
            EXPECT_EQ(model->strokes().size(), 2u);
            EXPECT_EQ(posted, 0);
            continue;
        }
        // With a delay of 3 s, 1 s has already passed, so this advances 1.999 s to stand 1 ms
        // before the first fade. The next millisecond removes the older stroke, and one more
        // second the younger.
        advance(std::chrono::seconds(*c.fadesAfter) - 1s - 1ms);
        EXPECT_EQ(model->strokes().size(), 2u) << "not yet";
        advance(1ms);
        ASSERT_EQ(model->strokes().size(), 1u) << "the older one first";
        EXPECT_EQ(model->strokes()[0].id, second);
        EXPECT_EQ(posted, 1);
        advance(1s);
        EXPECT_TRUE(model->strokes().empty()) << "the later one keeps its full time";
        EXPECT_EQ(posted, 2);
    }
}

TEST_F(AnnotationStateTest, AFadeFindsNothingAfterUndoAndNothingRunsOnceTheModelIsGone) {
    draw(2, 1);
    draw(2, 2);
    model->undo();
    // Both strokes' delays end here, but the undone one is no longer in the list, so its fade must
    // neither remove the other stroke nor post.
    advance(3s);
    EXPECT_TRUE(model->strokes().empty());
    EXPECT_EQ(posted, 1) << "only the stroke that was still there posted";

    draw(2, 3);
    ASSERT_EQ(clock.pendingTimers(), 1u);
    // Destroying the model must cancel its pending fade; a timer left on the clock would run
    // against a dead object in the advance below.
    model.reset();
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the model's fades go with it";
    advance(5s);
    EXPECT_EQ(posted, 1);
}

} // namespace
} // namespace qv::test
