#pragma once

#include "platform/desktop/KeyEvent.h"

#include <string>

namespace qv {

/// The key-equivalent text of a virtual key code, as menus carry it: the lowercase letter, the digit or the
/// punctuation character the key types; the private-use function-key characters for F1 to F12 (U+F704 to
/// U+F70F), the arrows (U+F700 to U+F703) and home, end, page up and page down (U+F729, U+F72B, U+F72C,
/// U+F72D); a tab for tab and U+007F for delete. Any other key gives its code in decimal digits. UTF-8.
std::string keyEquivalent(int keyCode);

/// The printable form of a combination, for a person to read beside a menu item: the held modifiers in the
/// order Ctrl, Alt, Shift, Super (Control, Option, Shift, Command), then the key, joined by "+"
/// ("Ctrl+Shift+5", "Super+F5", "Alt+Left"). Letters are shown in capitals, named keys by their name; a key
/// without a name is shown by its decimal code. Modifier flags other than the four (Fn, Caps Lock) are not
/// shown.
std::string displayString(const KeyCombination& combination);

} // namespace qv
