#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Geometry.h"
#include "widget/targets/RecordingSelectViewModel.h"

namespace qv {

/// One row of a screen's hint column during a pick.
struct HintRow {
    /// The symbol drawn before the title (replaced by `appIcon` when that is set).
    std::string symbol;
    std::string title;
    /// The symbol's tint: white, or the warning colour.
    bool warningTint = false;
    double size = 14;
    SharedImage appIcon;
    friend bool operator==(const HintRow&, const HintRow&) = default;
};

/// What the screen `displayId` (its decimal display id; none when the screen has none) shows of the pick in
/// `model`, top to bottom. `hasNetwork` is whether the network monitor, when the model has one, reports a
/// usable interface.
std::vector<HintRow> selectOverlayHints(const RecordingSelectViewModel& model,
                                        const std::optional<std::string>& displayId, bool hasNetwork);

/// The drawn area this screen marks once the count-in has run out over it, or none.
std::optional<Rect> finishedAreaTint(const RecordingSelectViewModel& model,
                                     const std::optional<std::string>& displayId);

/// "<name> 2560x1440 @2x": a display's or window's description in the hint column.
std::string displayDescription(const std::string& name, Size size, bool retina);

} // namespace qv
