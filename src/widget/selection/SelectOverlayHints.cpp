/*
 * Turns the state of a recording pick into the hint rows for one screen, and finds the area to
 * mark after the count-in. Both results are computed from the view model on each call, with
 * nothing kept in between. Rows are appended in display order, and early returns cut the column
 * short. A screen other than the target gets rows only while a window pick has nothing selected.
 */
#include "widget/selection/SelectOverlayHints.h"

#include <cmath>
#include <cstdio>

namespace qv {
namespace {

HintRow hint(std::string symbol, std::string title, bool warningTint = false, double size = 14,
             SharedImage appIcon = nullptr) {
    return HintRow{std::move(symbol), std::move(title), warningTint, size, std::move(appIcon)};
}

// A screen without an id never matches, whatever id the model holds.
bool isThisScreen(const RecordingSelectViewModel& model, const std::optional<std::string>& displayId) {
    return displayId && *displayId == model.displayId.get();
}

std::string targetSymbol(const std::string& name) {
    return name.find("Built-in") != std::string::npos ? "laptopcomputer" : "display";
}

// Adds at most one row: a disabled microphone hides the level check.
void addMicrophoneRow(const RecordingSelectViewModel& model, std::vector<HintRow>& rows) {
    if (!model.hasMicrophone.get()) {
        rows.push_back(hint("mic.slash.fill", "Microphone is disabled", true));
    } else if (!model.hasAudioLevels.get()) {
        rows.push_back(hint("waveform.circle.fill", "Check your Mic", true));
    }
}

// Drops the fraction instead of rounding, so a side of 149.6 reads 149 and never 150 beside the
// minimum size warning.
std::string wholeNumber(double value) {
    return std::to_string(static_cast<long long>(std::trunc(value)));
}

} // namespace

// Unlike wholeNumber, this rounds: a height of 1439.6 reads 1440. The name is joined outside the
// fixed buffer, so its length is not limited.
std::string displayDescription(const std::string& name, Size size, bool retina) {
    char dimensions[64];
    std::snprintf(dimensions, sizeof dimensions, "%.0fx%.0f", size.width, size.height);
    return name + " " + dimensions + (retina ? " @2x" : "");
}

std::vector<HintRow> selectOverlayHints(const RecordingSelectViewModel& model,
                                        const std::optional<std::string>& displayId, bool hasNetwork) {
    std::vector<HintRow> rows;
    const bool countingIn = model.countingIn.get();
    const int remaining = model.timeRemaining.get();
    const std::optional<CaptureKind> mode = model.selectionMode.get();
    const bool thisScreen = isThisScreen(model, displayId);
    if (countingIn) {
        return rows;
    }
    // A: the Space hint of a window pick.
    if (remaining != 0 && mode == CaptureKind::window && thisScreen) {
        rows.push_back(hint("rectangle.dashed.badge.record", "Tap space to draw area"));
    }
    // B: drawing an area.
    const std::optional<Rect> area = model.customArea.get();
    if (mode == CaptureKind::region && area && thisScreen) {
        // One short side is enough: 400 x 120 warns, 150 x 150 does not. An area of zero width
        // warns too but gets no dimensions row.
        if (area->size.width < 150 || area->size.height < 150) {
            rows.push_back(hint("exclamationmark.triangle", "Minimum size 150 x 150"));
        }
        if (area->size.width > 0 && area->size.height > 0) {
            rows.push_back(hint("rectangle.dashed.badge.record", wholeNumber(area->size.width) + " x " +
                                                                     wholeNumber(area->size.height) +
                                                                     (model.isRetina.get() ? " @2x" : "")));
        }
        rows.push_back(hint("hand.tap", "Double tap a window to select"));
    }
    // Only the area rows can be present here, since the Space hint needs time remaining.
    if (remaining == 0) {
        return rows;
    }
    // C: a window pick with nothing under the pointer, on every screen.
    if (!model.hasSelectedApp.get() && mode == CaptureKind::window) {
        rows.push_back(hint("xmark.circle", "Select a Window to record"));
        rows.push_back(hint("escape", "Esc to exit"));
        addMicrophoneRow(model, rows);
        // Leaving here also skips the network and camera warnings.
        return rows;
    }
    // D: this screen's target and warnings.
    if (!thisScreen) {
        return rows;
    }
    // An unset mode gets this row too, because an empty optional differs from region.
    if (mode != CaptureKind::region) {
        const std::string name = model.displayName.get();
        rows.push_back(hint(targetSymbol(name),
                            displayDescription(name, model.displaySize.get(), model.isRetina.get()), false,
                            14, model.appIcon.get()));
    }
    rows.push_back(hint("escape", "Esc to exit"));
    // Without a monitor, a false hasNetwork means nothing and raises no warning.
    if (model.networkMonitor() && !hasNetwork) {
        rows.push_back(hint("wifi.slash", "You're currently offline", true));
    }
    addMicrophoneRow(model, rows);
    if (!model.hasCamera.get()) {
        rows.push_back(hint("video.slash.fill", "Camera is disabled", true, 13));
    }
    return rows;
}

std::optional<Rect> finishedAreaTint(const RecordingSelectViewModel& model,
                                     const std::optional<std::string>& displayId) {
    const std::optional<Rect> area = model.customArea.get();
    // A default Rect counts as no area. While counting in, selectOverlayHints returns no rows, so
    // this tint never appears together with hints.
    if (model.countingIn.get() && model.timeRemaining.get() == 0 && isThisScreen(model, displayId) && area &&
        !(*area == Rect())) {
        return area;
    }
    return std::nullopt;
}

} // namespace qv
