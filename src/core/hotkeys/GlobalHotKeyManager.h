#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/desktop/KeyEventTap.h"
#include "platform/desktop/ShortcutRegistry.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qv {

/// The process-wide listener that fires the global shortcuts while any application is frontmost.
///
/// It watches every key-down and modifier change of the session through one listen-only key tap and, when the
/// pressed combination equals the registry's combination of a registered name, runs that name's action later,
/// as its own job on the main executor. Events are never swallowed or altered, and their keys are never
/// logged or stored.
///
/// Debounce: one clock for all key-down shortcuts (a second firing needs at least 0.3 s since the last one)
/// and one for the Fn path (more than 0.3 s). Both measure monotonic time, so a change of the wall clock
/// never silences the shortcuts.
///
/// Health: while started, a 20 s tick re-enables a tap that was disabled and, while there is no tap (the
/// session offered none at start), tries to make one again.
///
/// Everything runs on the main executor: start, stop, registerShortcut and the tap's deliveries.
class GlobalHotKeyManager {
public:
    using Action = std::function<void()>;

    static constexpr Clock::Duration kShortcutDebounceInterval = std::chrono::milliseconds(300);
    static constexpr Clock::Duration kHealthCheckInterval = std::chrono::seconds(20);

    GlobalHotKeyManager(Executor& mainExecutor, Clock& clock, ShortcutRegistry& registry,
                        KeyEventTapFactory tapFactory);
    ~GlobalHotKeyManager();
    GlobalHotKeyManager(const GlobalHotKeyManager&) = delete;
    GlobalHotKeyManager& operator=(const GlobalHotKeyManager&) = delete;

    /// The instance of the process (the main executor, the system clock, the shared registry and a tap on
    /// the X display of $DISPLAY), made on first use and never destroyed.
    static GlobalHotKeyManager& shared();

    /// Makes the tap and starts the health timer; idempotent. Started even when no tap could be made.
    void start();
    /// Disables the tap and stops the timer; does nothing while stopped. Registrations stay.
    void stop();
    /// Stores `action` for `name`, replacing the one stored before. Works while stopped too.
    void registerShortcut(const ShortcutName& name, Action action);

    bool hasStarted() const { return hasStarted_; }
    bool hasEventTap() const { return static_cast<bool>(eventTap_); }

    /// The tap's delivery; public so a test can feed events.
    void handleEvent(const KeyEvent& event);

private:
    struct Registration {
        ShortcutName name;
        Action action;
    };

    void setupEventTap(bool reportFailure);
    void startHealthCheckTimer();
    void checkEventTapHealth();
    void handleFlagsChanged(const KeyEvent& event);
    static bool debounced(std::optional<Clock::HostTime> last, Clock::HostTime now, bool inclusive);

    Executor& mainExecutor_;
    Clock& clock_;
    ShortcutRegistry& registry_;
    KeyEventTapFactory tapFactory_;
    std::unique_ptr<KeyEventTap> eventTap_;
    std::map<std::string, Registration> shortcuts_;
    std::unique_ptr<RepeatingTimer> checkTimer_;
    bool hasStarted_ = false;
    std::optional<Clock::HostTime> lastFnFireTime_;
    std::optional<Clock::HostTime> lastShortcutFireTime_;
    QuorviaLogger logger_{"GlobalHotKeyManager"};
};

} // namespace qv
