#pragma once

#include "platform/desktop/Pasteboard.h"

namespace qv {

/// The window system's clipboard (Qt's). setString may be called from any thread: it is carried out on the
/// GUI thread. string() must be called on the GUI thread.
class QtPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;
};

} // namespace qv
