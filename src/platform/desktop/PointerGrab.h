#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/Geometry.h"

namespace qv {

/// One pointer event seen through a grab, in the desktop's global coordinates (origin at the top-left of the
/// X screen, y down).
struct GrabbedPointerEvent {
    enum class Kind : std::uint8_t { buttonPress, buttonRelease, motion };
    Kind kind = Kind::motion;
    /// 1 = left, 2 = middle, 3 = right; 0 for motion.
    std::uint32_t button = 0;
    Point location;
    /// Whether the left button is held down (a motion with it held is a drag).
    bool leftButtonDown = false;
};

/// An active grab of the X pointer for this process: while it lives, every click, release and motion goes to
/// the grab instead of the window under the pointer, and the pointer shows a crosshair until setCursor()
/// changes it.
///
/// Destroying the grab releases it (and stops its thread, after a handler call in progress returns); no
/// handler call happens afterwards. If the connection to the display breaks the server drops the grab itself.
/// The handler runs on the grab's own thread ("qv.pointergrab"), in event order: keep it short and post on.
class PointerGrab {
public:
    using Handler = std::function<void(const GrabbedPointerEvent&)>;

    /// Connects to `display` (empty: $DISPLAY) and grabs the pointer. Throws qv::Error (domain "PointerGrab")
    /// when the display cannot be reached or the server refuses the grab (another client holds one).
    static std::unique_ptr<PointerGrab> acquire(const std::string& display, Handler handler);

    ~PointerGrab();
    PointerGrab(const PointerGrab&) = delete;
    PointerGrab& operator=(const PointerGrab&) = delete;

    /// Shows the cursor of the X cursor font called `name` ("crosshair", "left_ptr", "fleur", "hand2",
    /// "top_left_corner", "bottom_right_corner", "left_side", "sb_h_double_arrow", ...) for as long as the
    /// grab holds the pointer, in place of the one shown: the grab owns the cursor, so nothing is stacked.
    /// The server shows it when this returns. False, and nothing changes, for a name the font does not have.
    bool setCursor(const std::string& name);
    /// The name of the cursor shown.
    std::string cursor() const;

    /// While one lives, every grab of the process lets go of the pointer, so that a person can click a window
    /// of the program shown over the grab (an alert over the picker); the grabs take it again when the last
    /// pause ends. A grab acquired during a pause takes the pointer only then.
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
    };

private:
    struct Connection;
    PointerGrab(std::unique_ptr<Connection> connection, Handler handler);
    void letGo();
    void takeAgain();

    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<class XcbEventThread> reader_;
};

} // namespace qv
