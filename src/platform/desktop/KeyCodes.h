#pragma once

#include <cstdint>
#include <optional>

namespace qv {

/// Translation between X key symbols and the virtual key codes in which shortcut combinations are stored.
/// Letters and symbols are taken from the key's unshifted symbol, so one physical key has one code.

/// The virtual key code of `keysym`, or nothing for a key without one.
std::optional<int> virtualKeyCodeForKeysym(std::uint32_t keysym);

/// The X key symbol of a virtual key code (the unshifted symbol), or nothing.
std::optional<std::uint32_t> keysymForVirtualKeyCode(int keyCode);

/// The modifier flag a modifier key's symbol holds down (Shift, Control, Alt/Meta as Option, Super as
/// Command), or 0 for any other key.
std::uint64_t modifierFlagForKeysym(std::uint32_t keysym);

} // namespace qv
