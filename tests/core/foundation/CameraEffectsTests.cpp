/*
 * Tests CameraEffects in three stages: the stored preference applied to the Center Stage settings,
 * the list of effects active on a camera with the texts made from it, and the reporting of that
 * list. A scripted camera supplies the effects, and their names then flow into the warning and the
 * log summary. Reporting has three outlets, a log line, a remote capture and a notification, and
 * the fixture records all of them. The capture hook is shared by the whole process and runs on its
 * own queue, so its results are locked and drained before they are compared.
 */
#include "core/foundation/CameraEffects.h"

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "support/LogCapture.h"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A camera whose effects the test scripts, counting whether background replacement was asked.
class ScriptedCamera final : public CameraEffectsDevice {
public:
    bool centerStage = false;
    bool portrait = false;
    bool studioLight = false;
    bool backgroundReplacement = false;
    // Mutable because the query that counts is a const method.
    mutable int backgroundReplacementQueries = 0;

    bool isCenterStageActive() const override { return centerStage; }
    bool isPortraitEffectActive() const override { return portrait; }
    bool isStudioLightActive() const override { return studioLight; }
    bool isBackgroundReplacementActive() const override {
        ++backgroundReplacementQueries;
        return backgroundReplacement;
    }
};

using Names = std::vector<std::string>;

// MARK: - Preference

TEST(CameraEffectsPreference, DisabledUnlessStoredFalse) {
    auto defaults = UserDefaults::inMemory();
    // Nothing is stored yet, and that already means disabled. Only a Boolean false allows Center
    // Stage; the number and the string further down fall back to disabled as well.
    EXPECT_TRUE(CameraEffects::isCenterStageDisabled(*defaults));
    defaults->set(CameraEffects::disableCenterStageKey, false);
    EXPECT_FALSE(CameraEffects::isCenterStageDisabled(*defaults));
    defaults->set(CameraEffects::disableCenterStageKey, true);
    EXPECT_TRUE(CameraEffects::isCenterStageDisabled(*defaults));
    defaults->set(CameraEffects::disableCenterStageKey, 0); // a number is not a Boolean
    EXPECT_TRUE(CameraEffects::isCenterStageDisabled(*defaults));
    defaults->set(CameraEffects::disableCenterStageKey, "false");
    EXPECT_TRUE(CameraEffects::isCenterStageDisabled(*defaults));
}

TEST(CameraEffectsPreference, ApplyingTheDefaultTakesControlAndSwitchesCenterStageOff) {
    auto defaults = UserDefaults::inMemory();
    for (auto mode :
         {CenterStageControlMode::user, CenterStageControlMode::app, CenterStageControlMode::cooperative}) {
        // Starts enabled, so that the check below sees it being switched off and not merely left
        // off.
        CenterStageSettings settings(mode, true);
        CameraEffects::applyCenterStagePreference(*defaults, settings);
        EXPECT_EQ(settings.controlMode(), CenterStageControlMode::app);
        EXPECT_FALSE(settings.isEnabled());
    }
}

TEST(CameraEffectsPreference, AllowingCenterStageHandsAppControlBackAndTouchesNothingElse) {
    auto defaults = UserDefaults::inMemory();
    defaults->set(CameraEffects::disableCenterStageKey, false);
    struct Case {
        CenterStageControlMode before;
        CenterStageControlMode after;
    };
    // Only app control is given back to the user. The other two modes already leave the user a say
    // and stay as they are.
    const Case cases[] = {
        {CenterStageControlMode::app, CenterStageControlMode::user},
        {CenterStageControlMode::user, CenterStageControlMode::user},
        {CenterStageControlMode::cooperative, CenterStageControlMode::cooperative},
    };
    for (const auto& c : cases) {
        // Both values are tried because handing back control must not change whether Center Stage
        // is on.
        for (bool enabled : {false, true}) {
            CenterStageSettings settings(c.before, enabled);
            CameraEffects::applyCenterStagePreference(*defaults, settings);
            EXPECT_EQ(settings.controlMode(), c.after) << static_cast<int>(c.before);
            EXPECT_EQ(settings.isEnabled(), enabled) << static_cast<int>(c.before);
        }
    }
}

// MARK: - Active effects and texts

TEST(CameraEffectsActive, ListsEffectsInFixedOrderAndAsksBackgroundReplacementOnlyWhereOffered) {
    ScriptedCamera camera;
    camera.centerStage = camera.portrait = camera.studioLight = camera.backgroundReplacement = true;
    EXPECT_EQ(CameraEffects::activeEffects(camera, true),
              (Names{"Center Stage", "Portrait", "Studio Light", "Background Replacement"}));
    // The count shows whether the camera was asked at all, which the returned list alone cannot: a
    // query whose answer is dropped would look the same.
    EXPECT_EQ(camera.backgroundReplacementQueries, 1);

    EXPECT_EQ(CameraEffects::activeEffects(camera, false),
              (Names{"Center Stage", "Portrait", "Studio Light"}));
    // Leaving the argument out behaves like passing false, so the count stays at one.
    EXPECT_EQ(CameraEffects::activeEffects(camera), (Names{"Center Stage", "Portrait", "Studio Light"}));
    EXPECT_EQ(camera.backgroundReplacementQueries, 1);

    // Effects that are off leave no gap, and the rest keep their order.
    camera.centerStage = camera.studioLight = false;
    EXPECT_EQ(CameraEffects::activeEffects(camera, true), (Names{"Portrait", "Background Replacement"}));
    EXPECT_TRUE(CameraEffects::activeEffects(NoCameraEffects(), true).empty());
}

TEST(CameraEffectsText, WarningAndSummary) {
    struct Case {
        Names effects;
        std::optional<std::string> warning;
        std::string summary;
    };
    // Center Stage appears in the summary but never in the warning, so alone it gives nullopt, and
    // with Portrait and Studio Light only those two are named. One name takes "is" and "it",
    // several take "are" and "them"; the last two names are joined by "and", earlier ones by
    // commas.
    const Case cases[] = {
        {{}, std::nullopt, "[CameraEffects] none active"},
        {{"Center Stage"}, std::nullopt, "[CameraEffects] active: Center Stage — baked into the recording"},
        {{"Portrait"},
         "Portrait is on for your camera and will be recorded into the video. Turn it off in Control Center "
         "▸ "
         "Video Effects.",
         "[CameraEffects] active: Portrait — baked into the recording"},
        {{"Center Stage", "Portrait", "Studio Light"},
         "Portrait and Studio Light are on for your camera and will be recorded into the video. Turn them "
         "off in "
         "Control Center ▸ Video Effects.",
         "[CameraEffects] active: Center Stage, Portrait, Studio Light — baked into the recording"},
        {{"Portrait", "Studio Light", "Background Replacement"},
         "Portrait, Studio Light and Background Replacement are on for your camera and will be recorded into "
         "the "
         "video. Turn them off in Control Center ▸ Video Effects.",
         "[CameraEffects] active: Portrait, Studio Light, Background Replacement — baked into the recording"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CameraEffects::warningText(c.effects), c.warning);
        EXPECT_EQ(CameraEffects::logSummary(c.effects), c.summary);
    }
}

// MARK: - Reporting a take's effects

class CameraEffectsReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read posted_ right after the reporting call, without a lock or a wait, so they
        // rely on the handler running during that call.
        observer_ = center_.addObserver(std::string(CameraEffects::recordingCameraEffectsActive),
                                        [this](const Notification& n) { posted_.push_back(n); });
        // The hook captures this and outlives the test unless it is removed, which TearDown does
        // before the fixture is destroyed.
        QuorviaLogger::setRemoteLogCaptureHook([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            captured_.push_back(message);
        });
    }
    void TearDown() override { QuorviaLogger::setRemoteLogCaptureHook(nullptr); }

    // Every capture posted so far: a marker posted after them arrives last on the serial hook queue.
    std::vector<std::string> capturedAfterDrain() {
        // A promise can only be moved, so it is held by a shared pointer that the hook can copy.
        // This also keeps it alive for a late marker if the wait below has already timed out.
        auto drained = std::make_shared<std::promise<void>>();
        QuorviaLogger::setRemoteLogCaptureHook([this, drained](const std::string& message) {
            if (message == "drain") {
                drained->set_value();
                return;
            }
            // Messages other than the marker are still recorded, so a capture that reaches this
            // hook and not the first one is not lost.
            std::lock_guard lock(mutex_);
            captured_.push_back(message);
        });
        QuorviaLogger::remoteLogCapture("drain");
        // The limit turns a marker that never arrives into a failed test instead of a hang.
        EXPECT_EQ(drained->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The copy returned is made under the lock, as the hook may run on another thread.
        std::lock_guard lock(mutex_);
        return captured_;
    }

    LogCapture logs_;
    NotificationCenter center_;
    // Declared after center_, so it is destroyed before the center it was obtained from.
    ObserverToken observer_;
    std::vector<Notification> posted_;
    std::mutex mutex_;
    std::vector<std::string> captured_;
    QuorviaLogger logger_{"RecordingController"};
};

TEST_F(CameraEffectsReportTest, EffectsWorthAWarningAreLoggedCapturedAndPosted) {
    ScriptedCamera camera;
    camera.portrait = camera.studioLight = true;
    const auto warning =
        CameraEffects::reportActiveEffects(CameraEffects::activeEffects(camera), logger_, center_);

    // One text serves two outlets: the log line and the remote capture must both equal it.
    const std::string summary = "[CameraEffects] active: Portrait, Studio Light — baked into the recording";
    ASSERT_TRUE(warning.has_value());
    EXPECT_TRUE(logs_.contains(LogLevel::log, "RecordingController", summary)) << logs_.dump();
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(posted_[0].name, "recordingCameraEffectsActive");
    EXPECT_EQ(posted_[0].object, nullptr);
    // The braces make an object with the single key "warning", holding the same text the call
    // returned.
    EXPECT_EQ(posted_[0].userInfo, nlohmann::json({{"warning", *warning}}));
    EXPECT_EQ(capturedAfterDrain(), (Names{summary}));
}

// A Center Stage effect gives a summary but no warning, and without a warning nothing is posted or
// captured.
TEST_F(CameraEffectsReportTest, CenterStageAloneOrNothingIsOnlyLogged) {
    ScriptedCamera camera;
    camera.centerStage = true;
    EXPECT_EQ(CameraEffects::reportActiveEffects(CameraEffects::activeEffects(camera), logger_, center_),
              std::nullopt);
    EXPECT_EQ(
        CameraEffects::reportActiveEffects(CameraEffects::activeEffects(NoCameraEffects()), logger_, center_),
        std::nullopt);

    EXPECT_EQ(logs_.texts(), (Names{"[CameraEffects] active: Center Stage — baked into the recording",
                                    "[CameraEffects] none active"}));
    EXPECT_TRUE(posted_.empty());
    // Draining matters most for an empty result: without it, a capture still waiting in the queue
    // would go unnoticed.
    EXPECT_TRUE(capturedAfterDrain().empty());
}

} // namespace
} // namespace qv
