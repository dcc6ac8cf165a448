#pragma once

#include "platform/desktop/ShortcutRegistry.h"

#include <vector>

namespace qv {

/// The names of the program's global shortcuts. Each name's raw value equals its identifier. Only the three
/// teleprompter names have a default combination (Control+Option with Space, Right Arrow and Left Arrow);
/// the others have none until the user records one, and never fire before.
namespace QuorviaShortcuts {

const ShortcutName& toggleRecordDisplay();
const ShortcutName& toggleRecordWindow();
const ShortcutName& toggleRecordArea();
const ShortcutName& toggleRestartRecording();
const ShortcutName& togglePauseResumeRecording();
const ShortcutName& toggleStopRecording();
const ShortcutName& toggleRecordInstant();
const ShortcutName& toggleCancelRecording();
const ShortcutName& toggleAnnotation();
const ShortcutName& toggleTeleprompter();
const ShortcutName& teleprompterPlayPause();
const ShortcutName& teleprompterNextSection();
const ShortcutName& teleprompterPreviousSection();
/// Shown by the settings page beside the others; nothing binds an action to it and it has no default.
const ShortcutName& toggleRecordCamera();

/// Every name above, in the order listed.
const std::vector<ShortcutName>& all();

} // namespace QuorviaShortcuts

/// True when the process runs as a design-time preview: the environment variable
/// "XCODE_RUNNING_FOR_PREVIEWS" holds exactly "1". Read anew at every call.
bool isRunningForPreviews();

} // namespace qv
