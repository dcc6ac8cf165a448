#pragma once

#include <memory>

#include "platform/capture/ShareableContent.h"

namespace qv {

// A capture target's display and window: one enumeration's values, shared read-only by the target.
class ShareableDisplay : public Display {
public:
    explicit ShareableDisplay(Display display) : Display(std::move(display)) {}
};

class ShareableWindow : public Window {
public:
    explicit ShareableWindow(Window window) : Window(std::move(window)) {}
};

inline std::shared_ptr<const ShareableDisplay> shareable(Display display) {
    return std::make_shared<const ShareableDisplay>(std::move(display));
}
inline std::shared_ptr<const ShareableWindow> shareable(Window window) {
    return std::make_shared<const ShareableWindow>(std::move(window));
}

} // namespace qv
