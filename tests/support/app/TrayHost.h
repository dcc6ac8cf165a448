#pragma once

// A tray host on the program's private desktop, as a desktop's panel would be: trayer docked at the top right
// takes in the program's status item. Through it a person reaches the status menu.

#include "support/app/AppDriver.h"

#include <chrono>
#include <memory>
#include <optional>

namespace qv {
class Subprocess;
}

namespace qv::test {

class TrayHost {
public:
    /// Starts the host on the driver's desktop (the program may start before or after it).
    explicit TrayHost(AppDriver& driver);
    /// Ends the host.
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    /// Waits until the program's icon stands in the host, drawn at a size of its own; nothing when it never
    /// came.
    std::optional<AppWindow> waitForIcon(std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// The status menu when it shows: a popup of the program other than the widget's own panel menu, as tall
    /// as its idle rows.
    std::optional<AppWindow> statusMenu() const;
    /// A click on the icon, and the menu it opens; nothing when the icon or the menu did not show.
    std::optional<AppWindow> openStatusMenu(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Clicks the status menu's first row, "Open Quorvia".
    void chooseOpen(const AppWindow& menu);

private:
    AppDriver& driver_;
    std::unique_ptr<Subprocess> host_;
};

} // namespace qv::test
