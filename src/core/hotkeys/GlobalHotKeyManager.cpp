/*
 * Turns key events into shortcut actions. The tap delivers each event to handleEvent, which looks
 * for a registered name whose current combination in the registry equals the pressed one; modifier
 * changes take a separate path for shortcuts on the Fn key itself. A match that passes its
 * debounce is posted to the main executor, so no action runs inside the tap's callback. start
 * creates the tap and a timer that keeps it alive, and stop turns both off.
 */
#include "core/hotkeys/GlobalHotKeyManager.h"

#include "platform/async/MainExecutor.h"

namespace qv {

GlobalHotKeyManager::GlobalHotKeyManager(Executor& mainExecutor, Clock& clock, ShortcutRegistry& registry,
                                         KeyEventTapFactory tapFactory)
    : mainExecutor_(mainExecutor), clock_(clock), registry_(registry), tapFactory_(std::move(tapFactory)) {}

GlobalHotKeyManager::~GlobalHotKeyManager() = default;

GlobalHotKeyManager& GlobalHotKeyManager::shared() {
    // Never deleted, so the tap and timer callbacks, which hold a raw this, cannot outlive the
    // object while the process exits.
    static auto* manager =
        new GlobalHotKeyManager(MainExecutor::get(), Clock::system(), ShortcutRegistry::shared(),
                                XInputKeyEventTap::factory({}, MainExecutor::get()));
    return *manager;
}

void GlobalHotKeyManager::start() {
    if (hasStarted_) {
        return;
    }
    setupEventTap(true);
    startHealthCheckTimer();
    hasStarted_ = true;
}

void GlobalHotKeyManager::stop() {
    if (!hasStarted_) {
        return;
    }
    hasStarted_ = false;
    checkTimer_.reset();
    // The tap is only disabled, not released. A later start replaces it with a new one, or, if the
    // factory returns none, keeps it, and the next health check enables it again.
    if (eventTap_) {
        eventTap_->setEnabled(false);
    }
}

void GlobalHotKeyManager::registerShortcut(const ShortcutName& name, Action action) {
    shortcuts_.insert_or_assign(name.rawValue, Registration{name, std::move(action)});
}

void GlobalHotKeyManager::setupEventTap(bool reportFailure) {
    auto tap = tapFactory_([this](const KeyEvent& event) { handleEvent(event); });
    // On failure eventTap_ keeps its former value; when that is null, checkEventTapHealth calls
    // here again on each tick.
    if (!tap) {
        if (reportFailure) {
            logger_.error("[GlobalHotKey] Failed to create event tap (likely Accessibility permissions)");
        }
        return;
    }
    eventTap_ = std::move(tap);
    eventTap_->setEnabled(true);
}

void GlobalHotKeyManager::startHealthCheckTimer() {
    checkTimer_ = std::make_unique<RepeatingTimer>(
        mainExecutor_, kHealthCheckInterval, [this] { checkEventTapHealth(); }, clock_);
}

void GlobalHotKeyManager::checkEventTapHealth() {
    if (!eventTap_) {
        // The session offered no tap at start; it may now (a display came up): try again, quietly.
        setupEventTap(false);
        if (eventTap_) {
            logger_.log("[GlobalHotKey] Event tap created on a health check");
        }
        return;
    }
    if (!eventTap_->isEnabled()) {
        eventTap_->setEnabled(true);
    }
}

bool GlobalHotKeyManager::debounced(std::optional<Clock::HostTime> last, Clock::HostTime now,
                                    bool inclusive) {
    // No earlier firing means nothing to wait for. The flag decides the boundary: at exactly 300
    // ms, true lets the press fire and false still drops it.
    if (!last) {
        return false;
    }
    const auto elapsed = now - *last;
    return inclusive ? elapsed < kShortcutDebounceInterval : elapsed <= kShortcutDebounceInterval;
}

void GlobalHotKeyManager::handleEvent(const KeyEvent& event) {
    if (event.kind == KeyEvent::Kind::flagsChanged) {
        handleFlagsChanged(event);
        return;
    }
    if (event.kind != KeyEvent::Kind::keyDown) {
        return;
    }
    const auto combination = event.combination();
    if (!combination) {
        return;
    }
    const Registration* match = nullptr;
    for (const auto& [rawValue, registration] : shortcuts_) {
        // The registry is asked on every key press, so a combination the user has just changed
        // applies at once. If two names share one, the name that sorts first in the map wins.
        auto stored = registry_.combination(registration.name);
        if (stored && *stored == *combination) {
            match = &registration;
            break;
        }
    }
    if (!match) {
        return;
    }
    const auto now = clock_.hostNow();
    if (debounced(lastShortcutFireTime_, now, true)) {
        return;
    }
    // Set only when an action fires, so neither ordinary typing nor a dropped press extends the
    // wait: after a firing at 0 ms, a press at 200 ms is dropped and one at 300 ms fires.
    lastShortcutFireTime_ = now;
    mainExecutor_.post(match->action);
}

void GlobalHotKeyManager::handleFlagsChanged(const KeyEvent& event) {
    // Releasing Fn also arrives as a modifier change, but without this flag, so it ends here.
    if (!(event.modifierFlags & kModifierFunction)) {
        return;
    }
    const auto now = clock_.hostNow();
    if (debounced(lastFnFireTime_, now, false)) {
        return;
    }
    // Keeps only the modifiers that count in a combination, so other flag bits cannot spoil the
    // exact comparison below.
    const std::uint64_t held = event.modifierFlags & kCombinationModifiers;
    const Registration* match = nullptr;
    for (const auto& [rawValue, registration] : shortcuts_) {
        auto stored = registry_.combination(registration.name);
        if (stored && stored->keyCode == kKeyCodeFunction && stored->modifiers == held) {
            match = &registration;
            break;
        }
    }
    if (!match) {
        return;
    }
    lastFnFireTime_ = now;
    mainExecutor_.post(match->action);
}

} // namespace qv
