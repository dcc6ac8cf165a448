/*
 * Defines each shortcut name as a function-local static, built on its first call and returned by
 * reference from then on, so other static initialisers can use the names without depending on
 * initialisation order. The list in all() is assembled from the same functions, and a separate
 * check reads the preview environment variable.
 */
#include "core/hotkeys/QuorviaShortcuts.h"

#include <cstdlib>
#include <cstring>

namespace qv::QuorviaShortcuts {

namespace {
constexpr std::uint64_t kControlOption = kModifierControl | kModifierOption;
}

// The # operator makes the function's identifier the raw value, so renaming a function renames its
// shortcut too. The default is variadic because braces do not shield commas from the preprocessor:
// KeyCombination{kKeyCodeSpace, kControlOption} arrives as two arguments, and __VA_ARGS__ joins
// them again.
#define QV_SHORTCUT(identifier, ...)                                                                         \
    const ShortcutName& identifier() {                                                                       \
        static const ShortcutName name{#identifier, __VA_ARGS__};                                            \
        return name;                                                                                         \
    }

QV_SHORTCUT(toggleRecordDisplay, std::nullopt)
QV_SHORTCUT(toggleRecordWindow, std::nullopt)
QV_SHORTCUT(toggleRecordArea, std::nullopt)
QV_SHORTCUT(toggleRestartRecording, std::nullopt)
QV_SHORTCUT(togglePauseResumeRecording, std::nullopt)
QV_SHORTCUT(toggleStopRecording, std::nullopt)
QV_SHORTCUT(toggleRecordInstant, std::nullopt)
QV_SHORTCUT(toggleCancelRecording, std::nullopt)
QV_SHORTCUT(toggleAnnotation, std::nullopt)
QV_SHORTCUT(toggleTeleprompter, std::nullopt)
QV_SHORTCUT(teleprompterPlayPause, KeyCombination{kKeyCodeSpace, kControlOption})
QV_SHORTCUT(teleprompterNextSection, KeyCombination{kKeyCodeRightArrow, kControlOption})
QV_SHORTCUT(teleprompterPreviousSection, KeyCombination{kKeyCodeLeftArrow, kControlOption})
QV_SHORTCUT(toggleRecordCamera, std::nullopt)

#undef QV_SHORTCUT

const std::vector<ShortcutName>& all() {
    // Kept by hand: a name defined above but not added here is missing from the list.
    static const std::vector<ShortcutName> names{
        toggleRecordDisplay(),         toggleRecordWindow(),         toggleRecordArea(),
        toggleRestartRecording(),      togglePauseResumeRecording(), toggleStopRecording(),
        toggleRecordInstant(),         toggleCancelRecording(),      toggleAnnotation(),
        toggleTeleprompter(),          teleprompterPlayPause(),      teleprompterNextSection(),
        teleprompterPreviousSection(), toggleRecordCamera()};
    return names;
}

} // namespace qv::QuorviaShortcuts

namespace qv {

bool isRunningForPreviews() {
    const char* value = std::getenv("XCODE_RUNNING_FOR_PREVIEWS");
    // The null test must come first, since strcmp on a null pointer is undefined.
    return value && std::strcmp(value, "1") == 0;
}

} // namespace qv
