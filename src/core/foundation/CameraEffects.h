#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class NotificationCenter;
class QuorviaLogger;
class UserDefaults;

// Who decides whether Center Stage runs, with the camera stack's raw values.
enum class CenterStageControlMode : int {
    user = 0,        // the user, in the system's video-effects controls
    app = 1,         // the app
    cooperative = 2, // both
};

// The class-wide Center Stage settings of the camera stack: its control mode and its enabled flag. These
// belong to the camera stack, not to one camera: the camera controller and the settings window apply the
// user's preference to them.
//
// No Linux camera stack offers Center Stage, so system() is this process's own record of the two settings,
// read by whatever camera stand-in could honour them; Linux cameras report Center Stage inactive regardless
// (see NoCameraEffects). Thread-safe.
class CenterStageSettings {
public:
    CenterStageSettings() = default;
    CenterStageSettings(CenterStageControlMode mode, bool enabled) : mode_(mode), enabled_(enabled) {}
    CenterStageSettings(const CenterStageSettings&) = delete;
    CenterStageSettings& operator=(const CenterStageSettings&) = delete;

    // The camera stack's settings (mode user, disabled until the preference is applied).
    static CenterStageSettings& system();

    CenterStageControlMode controlMode() const { return mode_.load(); }
    void setControlMode(CenterStageControlMode mode) { mode_.store(mode); }
    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }

private:
    std::atomic<CenterStageControlMode> mode_{CenterStageControlMode::user};
    std::atomic<bool> enabled_{false};
};

// The system video effects of one camera, as its camera stack reports them. Camera devices implement this; a
// camera that knows no such effects uses NoCameraEffects.
class CameraEffectsDevice {
public:
    virtual ~CameraEffectsDevice() = default;
    virtual bool isCenterStageActive() const = 0;
    virtual bool isPortraitEffectActive() const = 0;
    virtual bool isStudioLightActive() const = 0;
    virtual bool isBackgroundReplacementActive() const = 0;
};

// A camera without system video effects (every V4L2 camera): nothing is ever active.
class NoCameraEffects final : public CameraEffectsDevice {
public:
    bool isCenterStageActive() const override { return false; }
    bool isPortraitEffectActive() const override { return false; }
    bool isStudioLightActive() const override { return false; }
    bool isBackgroundReplacementActive() const override { return false; }
};

// The user's Center Stage preference and the system video effects that would be baked into a recording.
// Every operation may be called from any thread; nothing here throws.
namespace CameraEffects {

// The Boolean user default that disables Center Stage (true when absent or not a Boolean).
inline constexpr std::string_view disableCenterStageKey = "disableCenterStage";

// Posted (no object) when a take starts with effects that will be recorded into the video; its user info
// holds the warning text under `warningUserInfoKey`.
inline constexpr std::string_view recordingCameraEffectsActive = "recordingCameraEffectsActive";
inline constexpr std::string_view warningUserInfoKey = "warning";

// Effect names, in the order `activeEffects` lists them.
inline constexpr std::string_view centerStage = "Center Stage";
inline constexpr std::string_view portrait = "Portrait";
inline constexpr std::string_view studioLight = "Studio Light";
inline constexpr std::string_view backgroundReplacement = "Background Replacement";

// The preference in the standard user defaults (or in `defaults`): its Boolean value, true when absent or not
// a Boolean.
bool isCenterStageDisabled();
bool isCenterStageDisabled(const UserDefaults& defaults);

// Applies the preference to the camera stack's Center Stage settings. Disabled: control mode app, then Center
// Stage off. Allowed: a control mode of app goes back to user; any other mode is left alone and Center Stage
// is not switched either way.
void applyCenterStagePreference();
void applyCenterStagePreference(const UserDefaults& defaults, CenterStageSettings& settings);

// Whether this system's camera stack can report background replacement at all (never on Linux); only then is
// a camera asked about it.
bool systemOffersBackgroundReplacement();

// The names of the effects active on `camera`, in the order Center Stage, Portrait, Studio Light, Background
// Replacement; the last is asked only when `backgroundReplacementAvailable`. May be empty.
std::vector<std::string> activeEffects(const CameraEffectsDevice& camera);
std::vector<std::string> activeEffects(const CameraEffectsDevice& camera,
                                       bool backgroundReplacementAvailable);

// The warning shown while recording, e.g. "Portrait and Studio Light are on for your camera and will be
// recorded into the video. Turn them off in Control Center ▸ Video Effects."; nothing when no effect other
// than Center Stage is active.
std::optional<std::string> warningText(const std::vector<std::string>& effects);

// "[CameraEffects] none active", or "[CameraEffects] active: <names joined by ", "> — baked into the
// recording".
std::string logSummary(const std::vector<std::string>& effects);

// What a take does with its camera's active effects: logs the summary with `logger`; when there is a warning
// text, also hands the summary to the logger's remote capture hook and posts `recordingCameraEffectsActive`
// with the warning on `center`. Returns the warning text.
std::optional<std::string> reportActiveEffects(const std::vector<std::string>& effects,
                                               const QuorviaLogger& logger, NotificationCenter& center);

} // namespace CameraEffects

} // namespace qv
