#pragma once

#include <cstdint>
#include <optional>

namespace qv {

/// Modifier bits of a key event, in the encoding stored shortcut combinations use (the flag bits of the
/// original platform). Only Shift, Control, Option and Command count for a combination.
inline constexpr std::uint64_t kModifierCapsLock = 0x10000;
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierOption = 0x80000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;
inline constexpr std::uint64_t kModifierFunction = 0x800000;
inline constexpr std::uint64_t kCombinationModifiers =
    kModifierShift | kModifierControl | kModifierOption | kModifierCommand;

/// Virtual key codes the program names itself.
inline constexpr int kKeyCodeSpace = 49;
inline constexpr int kKeyCodeEscape = 53;
inline constexpr int kKeyCodeFunction = 63;
inline constexpr int kKeyCodeLeftArrow = 123;
inline constexpr int kKeyCodeRightArrow = 124;

/// A key combination: a virtual key code and a set of the four combination modifiers.
struct KeyCombination {
    int keyCode = 0;
    std::uint64_t modifiers = 0;
    friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

/// One keyboard event of the login session, already translated from the window system's key symbols and
/// modifier state into virtual key codes and modifier flags. Carries no text.
struct KeyEvent {
    enum class Kind { keyDown, keyUp, flagsChanged };
    Kind kind = Kind::keyDown;
    /// The virtual key code of the key; nothing for a key the table does not know.
    std::optional<int> keyCode;
    /// Every modifier held after the event (including Fn and Caps Lock when known).
    std::uint64_t modifierFlags = 0;

    /// The combination of a key-down or key-up event: its key code and its Shift, Control, Option and Command
    /// flags; nothing for a flags-changed event or an unknown key.
    std::optional<KeyCombination> combination() const {
        if (kind == Kind::flagsChanged || !keyCode) {
            return std::nullopt;
        }
        return KeyCombination{*keyCode, modifierFlags & kCombinationModifiers};
    }
};

} // namespace qv
