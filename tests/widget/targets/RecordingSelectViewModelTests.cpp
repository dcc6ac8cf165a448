#include "widget/targets/RecordingSelectViewModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "platform/async/ManualExecutor.h"
#include "widget/capture/AudioLevelsProvider.h"

namespace qv {
namespace {

class RecordingSelectViewModelTest : public ::testing::Test {
protected:
    NotificationCenter notifications_;
    ManualExecutor main_;
    std::shared_ptr<RecordingSelectViewModel> model_ =
        std::make_shared<RecordingSelectViewModel>(nullptr, notifications_, main_);
};

TEST_F(RecordingSelectViewModelTest, AFreshModelStartsWithTheDocumentedValues) {
    EXPECT_EQ(model_->timeRemaining.get(), 3);
    EXPECT_FALSE(model_->countingIn.get());
    EXPECT_FALSE(model_->selectionMode.get());
    EXPECT_FALSE(model_->customArea.get());
    EXPECT_FALSE(model_->previousArea.get());
    EXPECT_EQ(model_->displayName.get(), "");
    EXPECT_EQ(model_->displayId.get(), "");
    EXPECT_FALSE(model_->appIcon.get());
    EXPECT_FALSE(model_->networkMonitor());
}

// Counts the notifications a sequence of writes to one property gives.
template <class T> int notificationsOf(Observable<T>& property, const std::vector<T>& writes) {
    int count = 0;
    ObserverToken token = property.observe([&](const T&) { ++count; });
    for (const T& value : writes) {
        property.set(value);
    }
    return count;
}

TEST_F(RecordingSelectViewModelTest, WritesNotifyOnlyWhenTheValueChanges) {
    const auto image = std::make_shared<const QImage>(4, 4, QImage::Format_ARGB32);
    const auto sameContent = std::make_shared<const QImage>(*image);
    // Each row: writes in order and the notifications expected.
    EXPECT_EQ(notificationsOf(model_->hasSelectedApp, {false, false, true, true, false}), 2);
    EXPECT_EQ(notificationsOf(model_->timeRemaining, {3, 2, 2, 0}), 2);
    EXPECT_EQ(notificationsOf(model_->displayName, {std::string(), std::string("A"), std::string("A")}), 1);
    EXPECT_EQ(notificationsOf(model_->displaySize, {Size(), Size{10, 20}, Size{10, 20}, Size{10, 21}}), 2);
    EXPECT_EQ(notificationsOf(model_->selectionMode,
                              {std::optional<CaptureKind>(), std::optional(CaptureKind::display),
                               std::optional(CaptureKind::display), std::optional(CaptureKind::region)}),
              2);
    // Rectangles by value; unset equals only unset; the zero rectangle is a set value.
    EXPECT_EQ(notificationsOf(model_->customArea, {std::optional<Rect>(), std::optional(Rect(1, 2, 3, 4)),
                                                   std::optional(Rect(1, 2, 3, 4)), std::optional(Rect()),
                                                   std::optional<Rect>()}),
              3);
    // Images by identity: equal pixels in another object notify, the same object does not.
    EXPECT_EQ(notificationsOf(model_->appIcon, {SharedImage(), image, image, sameContent, SharedImage()}), 3);
}

TEST_F(RecordingSelectViewModelTest, AudioLevelNoticesAreWrittenOnTheMainExecutorOnly) {
    int changes = 0;
    ObserverToken token = model_->hasAudioLevels.observe([&](const bool&) { ++changes; });
    // Posted from the level provider's own thread: nothing is written there.
    std::thread poster([&] { notifications_.post(kAudioLevelsStateChanged, {{"hasAudioLevels", true}}); });
    poster.join();
    EXPECT_FALSE(model_->hasAudioLevels.get());
    main_.runUntilIdle();
    EXPECT_TRUE(model_->hasAudioLevels.get());
    EXPECT_EQ(changes, 1);

    // Missing or mistyped entries change nothing.
    for (const nlohmann::json& info :
         {nlohmann::json::object(), nlohmann::json{{"hasAudioLevels", 0}},
          nlohmann::json{{"hasAudioLevels", "false"}}, nlohmann::json{{"other", false}}}) {
        notifications_.post(kAudioLevelsStateChanged, info);
        main_.runUntilIdle();
        EXPECT_TRUE(model_->hasAudioLevels.get()) << info.dump();
    }
    notifications_.post(kAudioLevelsStateChanged, {{"hasAudioLevels", false}});
    main_.runUntilIdle();
    EXPECT_FALSE(model_->hasAudioLevels.get());
    EXPECT_EQ(changes, 2);

    // Posted on the main executor (as the pick has the provider announce itself, right before it makes the
    // overlays): written at once, within that same turn.
    std::optional<bool> seenInTheSameTurn;
    main_.post([&] {
        notifications_.post(kAudioLevelsStateChanged, {{"hasAudioLevels", true}});
        seenInTheSameTurn = model_->hasAudioLevels.get();
    });
    main_.runUntilIdle();
    EXPECT_EQ(seenInTheSameTurn, true);
    EXPECT_EQ(changes, 3);
}

TEST_F(RecordingSelectViewModelTest, ANoticeQueuedForAModelThatWentDoesNothing) {
    notifications_.post(kAudioLevelsStateChanged, {{"hasAudioLevels", true}});
    model_.reset();
    EXPECT_EQ(notifications_.observerCount(), 0u);
    main_.runUntilIdle(); // must not touch the freed model (the sanitizer builds check it)
}

} // namespace
} // namespace qv
