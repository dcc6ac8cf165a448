/*
 * Builds the texts for failed, silent and slow-starting takes out of fixed pieces. The failure
 * texts and the per-source tips draw on the same camera, microphone and system sound constants, so
 * editing one of those changes both. Display names, compared as plain words, choose the slow-start
 * texts, while enum values choose the others. The install location adds a paragraph to screen
 * texts only. Nothing is kept between calls, so they may come in any order.
 */
#include "widget/views/RecordingMessages.h"

#include <algorithm>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view kParagraphBreak = "\n\n";

// Added only where cannotUpdate() holds, because it tells the user that this copy runs from a
// read-only disk or a temporary copy.
constexpr std::string_view kInstallParagraph =
    "Quorvia is also running from a read-only disk or a temporary copy, where it can't update itself with "
    "fixes. Quit Quorvia, copy it to a folder on a writable disk, and open it from there.";

constexpr std::string_view kScreenTip =
    "This is usually the X server being slow or interrupted rather than anything "
    "wrong with your computer. Try recording again — if it keeps happening, "
    "Learn More has the fixes that work most often.";
constexpr std::string_view kCameraTip =
    "Camera: check it's connected and switched on, that any privacy shutter is open, and that no other app "
    "(Zoom, Meet, Teams) has hold of it. Reconnecting an external camera clears most cases.";
constexpr std::string_view kMicrophoneTip =
    "Microphone: check it isn't muted (including a hardware mute switch), that it's the mic selected in "
    "Quorvia, and that no other app has exclusive use of it.";
constexpr std::string_view kSystemAudioTip =
    "System sound: check something is actually playing, and that the output device in your desktop's sound "
    "settings is the one you expect. Switching output device mid-recording can also stop the feed.";

constexpr std::string_view kNoVideo =
    "Quorvia didn't receive any video. Check that everything you're recording "
    "is connected and available, then try again.";

/// Where a copy of the app cannot update itself.
bool cannotUpdate(InstallLocation location) {
    return location == InstallLocation::translocated || location == InstallLocation::readOnlyVolume;
}

// Joins the parts with a blank line between neighbours. The break is added only once there is text
// before it, so {a, b} gives a, a blank line and b, with no break at either end. An empty first
// part leaves no stray break, but an empty last part would leave one, so pass only parts that have
// text.
std::string paragraphs(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) {
        if (!text.empty()) {
            text += kParagraphBreak;
        }
        text += part;
    }
    return text;
}

std::string screenTip(InstallLocation location) {
    return cannotUpdate(location) ? paragraphs({kScreenTip, kInstallParagraph}) : std::string(kScreenTip);
}

} // namespace

std::string startupSourceTip(RecordingStartupSource source, InstallLocation location) {
    switch (source) {
    case RecordingStartupSource::screen:
        return screenTip(location);
    case RecordingStartupSource::camera:
        return std::string(kCameraTip);
    case RecordingStartupSource::mic:
        return std::string(kMicrophoneTip);
    case RecordingStartupSource::systemAudio:
        return std::string(kSystemAudioTip);
    }
    // Reached only for a value outside the cases above. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point out a newly added source.
    return {};
}

namespace {

constexpr std::string_view kScreenTitle = "Screen capture is taking longer than expected to start";
constexpr std::string_view kCameraTitle = "Your camera is taking longer than expected to start";
constexpr std::string_view kMicrophoneTitle = "Your microphone is taking longer than expected to start";

// An exact, case-sensitive match: the callers' lower-case words must stay the same as the display
// names that are passed in.
bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The order of the checks is the priority, whatever the order of the list: {"microphone",
// "camera"} gives the camera title. A list holding none of the three names is treated like an
// empty one, and cameraOnly then decides.
std::string slowStartTitle(const std::vector<std::string>& waitingOn, bool cameraOnly) {
    if (contains(waitingOn, "screen")) {
        return std::string(kScreenTitle);
    }
    if (contains(waitingOn, "camera")) {
        return std::string(kCameraTitle);
    }
    if (contains(waitingOn, "microphone")) {
        return std::string(kMicrophoneTitle);
    }
    return std::string(cameraOnly ? kCameraTitle : kScreenTitle);
}

std::string slowStartDetail(const std::vector<std::string>& waitingOn) {
    // The empty list has to leave here, since the sentence below would have no name to put after
    // "your".
    if (waitingOn.empty() || contains(waitingOn, "screen")) {
        return "Quorvia is still preparing screen capture. This is usually a system slowdown — you can keep "
               "waiting, or cancel and try again";
    }
    // Every pair joined by " and ": the list form with commas reads wrong in this sentence.
    std::string names;
    for (std::size_t i = 0; i < waitingOn.size(); ++i) {
        names += (i == 0 ? "" : " and ") + waitingOn[i];
    }
    // For {"camera", "microphone"} this reads "Still waiting for your camera and microphone."
    // followed by the advice.
    return "Still waiting for your " + names + ". You can keep waiting, or cancel and try again";
}

std::string joinedList(const std::vector<std::string>& words) {
    if (words.empty()) {
        return {};
    }
    // The loop writes every word but the last. For {"a", "b", "c"} it gives "a, b", then " and "
    // is added, then "c". A single word skips both steps. The last step calls back(), which needs
    // at least one word, hence the early return above.
    std::string text;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += words[i];
    }
    if (words.size() > 1) {
        text += " and ";
    }
    return text + words.back();
}

// Two kinds concern the microphone: audioInput speaks of one that could not be started, audio of
// one that started no flow of sound. Their advice differs, and only the second uses the shared
// tip.
std::string failureMessage(RecordingFailType kind, InstallLocation location) {
    switch (kind) {
    case RecordingFailType::audioInput:
        return paragraphs(
            {"Quorvia couldn't start your microphone.",
             "Check it's connected and selected in Quorvia, that no other app has exclusive use of "
             "it, and that the sound server is running and lets Quorvia record from it."});
    case RecordingFailType::audio:
        return paragraphs(
            {"Quorvia didn't receive any audio from your microphone, so the recording was stopped "
             "rather than saving silent video.",
             kMicrophoneTip});
    case RecordingFailType::camera:
        return paragraphs({"Quorvia didn't receive any video from your camera.", kCameraTip});
    case RecordingFailType::video:
        return std::string(kNoVideo);
    // The braces give the two constants a scope of their own. Without them the jump to the
    // systemSound case would cross their initialisation, which C++ rejects.
    case RecordingFailType::screen: {
        constexpr std::string_view lost =
            "Quorvia lost access to the screen. This can happen when your machine "
            "is under stress, or when the X server interrupts capture.";
        constexpr std::string_view again =
            "Try recording again — if it keeps happening, Learn More has the fixes that work most often.";
        return cannotUpdate(location) ? paragraphs({lost, again, kInstallParagraph})
                                      : paragraphs({lost, again});
    }
    case RecordingFailType::systemSound:
        return paragraphs(
            {"Quorvia didn't receive any system sound, so the recording was stopped rather than "
             "saving a take with no system audio.",
             kSystemAudioTip});
    }
    return std::string(kNoVideo);
}

std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources,
                                  InstallLocation location) {
    if (sources.empty()) {
        return std::string(kNoVideo);
    }
    // The ending follows the number of sources: one gives "that source missing", two or more give
    // "those sources missing".
    std::string text = "Quorvia didn't receive any " + joinedList(displayNames(sources)) +
                       " data, so the recording was stopped rather than saving a take with " +
                       (sources.size() == 1 ? "that source" : "those sources") + " missing.";
    // The text already has its first paragraph, so a break can go before each tip without a check.
    // A source listed twice gets its tip twice. The paragraph about moving the app, when it
    // applies, follows the screen's tip directly, even if other tips come after it.
    for (auto source : sources) {
        text += kParagraphBreak;
        text += startupSourceTip(source, location);
    }
    return text;
}

} // namespace qv
