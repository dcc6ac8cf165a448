/*
 * Applies the user's Center Stage preference to the camera stack's settings, and tells the user
 * and the logs which system video effects will end up in a recording. The preference flows from
 * the user defaults through isCenterStageDisabled() into a CenterStageSettings. Separately,
 * activeEffects() asks a camera for its effects, and the resulting list goes to
 * reportActiveEffects(), which builds both the log summary and the warning from it. The overloads
 * without explicit defaults, settings or availability fill in the system-wide ones.
 */
#include "core/foundation/CameraEffects.h"

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"

#include <nlohmann/json.hpp>

namespace qv {

CenterStageSettings& CenterStageSettings::system() {
    // Constructed once, on the first call, even when threads race for it; every caller then shares
    // this one object.
    static CenterStageSettings settings;
    return settings;
}

namespace CameraEffects {

bool isCenterStageDisabled(const UserDefaults& defaults) {
    // An absent preference counts as disabled, so Center Stage is held off until the user
    // explicitly stores false.
    return defaults.boolValue(disableCenterStageKey).value_or(true);
}

bool isCenterStageDisabled() {
    return isCenterStageDisabled(UserDefaults::standard());
}

void applyCenterStagePreference(const UserDefaults& defaults, CenterStageSettings& settings) {
    if (isCenterStageDisabled(defaults)) {
        // The mode must be app before the app may switch Center Stage off.
        settings.setControlMode(CenterStageControlMode::app);
        settings.setEnabled(false);
        return;
    }
    // Only app mode, the one the branch above sets, is handed back; cooperative stays as it is.
    // The enabled flag is not restored, so after disabling and then allowing, the mode is user and
    // Center Stage is still off.
    if (settings.controlMode() == CenterStageControlMode::app) {
        settings.setControlMode(CenterStageControlMode::user);
    }
}

void applyCenterStagePreference() {
    applyCenterStagePreference(UserDefaults::standard(), CenterStageSettings::system());
}

bool systemOffersBackgroundReplacement() {
    return false;
}

// The order of these checks fixes the order of names in the log summary and in the warning
// sentence.
std::vector<std::string> activeEffects(const CameraEffectsDevice& camera,
                                       bool backgroundReplacementAvailable) {
    std::vector<std::string> effects;
    if (camera.isCenterStageActive()) {
        effects.emplace_back(centerStage);
    }
    if (camera.isPortraitEffectActive()) {
        effects.emplace_back(portrait);
    }
    if (camera.isStudioLightActive()) {
        effects.emplace_back(studioLight);
    }
    // The availability flag is tested first, so a camera is not asked about this effect when the
    // system cannot report it.
    if (backgroundReplacementAvailable && camera.isBackgroundReplacementActive()) {
        effects.emplace_back(backgroundReplacement);
    }
    return effects;
}

std::vector<std::string> activeEffects(const CameraEffectsDevice& camera) {
    return activeEffects(camera, systemOffersBackgroundReplacement());
}

// Builds one sentence whose grammar depends on how many names remain after filtering. Three names
// read "Portrait, Studio Light and Background Replacement are on ... Turn them off"; one reads
// "Portrait is on ... Turn it off".
std::optional<std::string> warningText(const std::vector<std::string>& effects) {
    // Center Stage only reframes; it is not worth a warning.
    std::vector<std::string> names;
    for (const auto& effect : effects) {
        if (effect != centerStage) {
            names.push_back(effect);
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    std::string text;
    if (names.size() == 1) {
        text = names.front();
    } else {
        // Stops before the last name, which is joined with "and" after the loop. With two names
        // only the first is written here, so no comma appears.
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            if (i > 0) {
                text += ", ";
            }
            text += names[i];
        }
        text += " and " + names.back();
    }
    const bool single = names.size() == 1;
    text += single ? " is" : " are";
    text += " on for your camera and will be recorded into the video. Turn ";
    text += single ? "it" : "them";
    text += " off in Control Center \u25B8 Video Effects.";
    return text;
}

// Center Stage is listed here although warningText() leaves it out, so the log can name an effect
// the user is not warned about.
std::string logSummary(const std::vector<std::string>& effects) {
    if (effects.empty()) {
        return "[CameraEffects] none active";
    }
    std::string summary = "[CameraEffects] active: ";
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (i > 0) {
            summary += ", ";
        }
        summary += effects[i];
    }
    summary += " \u2014 baked into the recording";
    return summary;
}

std::optional<std::string> reportActiveEffects(const std::vector<std::string>& effects,
                                               const QuorviaLogger& logger, NotificationCenter& center) {
    const std::string summary = logSummary(effects);
    // Logged on every call, even with an empty list, so the log also shows that no effect was
    // active.
    logger.log(summary);
    auto warning = warningText(effects);
    // The presence of a warning text decides the rest: with Center Stage alone there is neither a
    // remote capture nor a notification, and the caller gets nullopt.
    if (warning) {
        QuorviaLogger::remoteLogCapture(summary);
        center.post(std::string(recordingCameraEffectsActive),
                    nlohmann::json::object({{std::string(warningUserInfoKey), *warning}}));
    }
    return warning;
}

} // namespace CameraEffects

} // namespace qv
