#pragma once

#include "platform/base/UserDefaults.h"
#include "platform/desktop/KeyEvent.h"

#include <memory>
#include <optional>
#include <string>

namespace qv {

/// The name of a global shortcut: the raw value under which its combination is kept, and the combination it
/// has until the user sets or clears one.
struct ShortcutName {
    std::string rawValue;
    std::optional<KeyCombination> defaultCombination;
    friend bool operator==(const ShortcutName& a, const ShortcutName& b) { return a.rawValue == b.rawValue; }
};

/// The global keyboard-shortcut registry: the combination the user chose for each shortcut name.
///
/// Combinations are kept in a user-defaults store under "KeyboardShortcuts_<raw value>", as a dictionary
/// {"keyCode": <virtual key code>, "modifiers": <flags>}; a name the user cleared is kept as false, so its
/// default never comes back; a name with nothing stored has its default. Reads go to the store every time, so
/// a change made anywhere takes effect with the next read. Thread-safe as the store is.
class ShortcutRegistry {
public:
    explicit ShortcutRegistry(std::shared_ptr<UserDefaults> store);

    /// The registry over the standard user defaults.
    static ShortcutRegistry& shared();

    /// The combination of `name`: the stored one, none when cleared, else the name's default.
    std::optional<KeyCombination> combination(const ShortcutName& name) const;
    /// Stores `combination` for `name`; nothing clears it (the default does not come back).
    void setCombination(const ShortcutName& name, std::optional<KeyCombination> combination);
    /// Forgets what the user chose: the name has its default again.
    void reset(const ShortcutName& name);

    static std::string storageKey(const ShortcutName& name);

private:
    std::shared_ptr<UserDefaults> store_;
};

} // namespace qv
