#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qv {

/// One raw input event of the X session: what a device did, before any client sees it.
struct RawInputEvent {
    enum class Kind : std::uint8_t { keyPress, keyRelease, buttonPress, buttonRelease, motion };
    Kind kind = Kind::keyPress;
    /// The X key code of a key event or the button number of a button event; 0 for motion.
    std::uint32_t detail = 0;
    /// The unshifted key symbol of a key event (0 for other kinds or a key without one).
    std::uint32_t keysym = 0;
    /// Server time of the event, in milliseconds.
    std::uint32_t time = 0;
};

/// Watches the raw input of every device of an X display through XInput 2 raw events on the root window.
///
/// It only listens: it grabs nothing, so every key press and click reaches the focused client unchanged, and
/// it never stores or logs what it sees; the handler decides what, if anything, to keep. Events of the
/// selected kinds are handed to the handler in order, on the listener's own thread ("qv.rawinput"); the
/// handler must be quick and thread-safe (normally it posts to an executor).
///
/// Destroying the listener stops its thread (after a handler call in progress returns) and closes the
/// connection; no handler call happens afterwards.
class RawInputListener {
public:
    using Handler = std::function<void(const RawInputEvent&)>;

    /// Bits of `kinds`.
    static constexpr unsigned kKeys = 1;    // key press and release
    static constexpr unsigned kButtons = 2; // button press and release
    static constexpr unsigned kMotion = 4;  // pointer motion

    /// Connects to `display` (empty: $DISPLAY) and starts listening. Throws qv::Error (domain
    /// "RawInputListener") when the display cannot be reached or offers no XInput 2.
    static std::unique_ptr<RawInputListener> open(const std::string& display, unsigned kinds,
                                                  Handler handler);
    /// Whether open() can listen on `display` (empty: $DISPLAY): it can be reached and offers XInput 2.
    static bool available(const std::string& display);

    ~RawInputListener();
    RawInputListener(const RawInputListener&) = delete;
    RawInputListener& operator=(const RawInputListener&) = delete;

    /// False once the connection to the display broke (the listener then delivers nothing more).
    bool isConnected() const noexcept { return connected_.load(std::memory_order_acquire); }

private:
    struct Connection;
    RawInputListener(std::unique_ptr<Connection> connection, Handler handler);
    void run();

    std::unique_ptr<Connection> connection_;
    Handler handler_;
    int wakeFd_ = -1;
    std::atomic<bool> connected_{true};
    std::thread thread_;
};

} // namespace qv
