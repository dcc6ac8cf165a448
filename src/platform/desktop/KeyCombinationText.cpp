/*
 * Turns a virtual key code into two texts: the key equivalent a menu carries and the label a
 * person reads. Both public functions look in a fixed table first, then ask typedCharacter what
 * the key types, and at last fall back to the decimal code, so neither returns an empty string.
 * The table lookup has to stay first, since its entry overrides whatever the key types.
 */
#include "platform/desktop/KeyCombinationText.h"

#include "platform/desktop/KeyCodes.h"

#include <utility>

namespace qv {
namespace {

// Keys whose key equivalent is a character other than the one they type.
constexpr std::pair<int, char32_t> kSpecialEquivalents[] = {
    {122, 0xF704}, {120, 0xF705}, {99, 0xF706},  {118, 0xF707}, {96, 0xF708},  {97, 0xF709},
    {98, 0xF70A},  {100, 0xF70B}, {101, 0xF70C}, {109, 0xF70D}, {103, 0xF70E}, {111, 0xF70F},
    {126, 0xF700}, {125, 0xF701}, {123, 0xF702}, {124, 0xF703}, {48, U'\t'},   {51, 0x7F},
    {115, 0xF729}, {119, 0xF72B}, {116, 0xF72C}, {121, 0xF72D},
};

// Names of the keys that type nothing visible, for the printable form.
constexpr std::pair<int, const char*> kKeyNames[] = {
    {122, "F1"},   {120, "F2"},     {99, "F3"},       {118, "F4"},        {96, "F5"},    {97, "F6"},
    {98, "F7"},    {100, "F8"},     {101, "F9"},      {109, "F10"},       {103, "F11"},  {111, "F12"},
    {126, "Up"},   {125, "Down"},   {123, "Left"},    {124, "Right"},     {48, "Tab"},   {51, "Backspace"},
    {115, "Home"}, {119, "End"},    {116, "Page Up"}, {121, "Page Down"}, {49, "Space"}, {36, "Return"},
    {53, "Esc"},   {117, "Delete"}, {76, "Enter"},
};

// Writes one to three bytes and has no four-byte form, which is enough because the highest
// character in kSpecialEquivalents is U+F72D. For example, U+F704 becomes EF 9C 84, while U+007F
// stays a single byte.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character a letter, digit or punctuation key types unshifted, or 0.
char typedCharacter(int keyCode) {
    const auto keysym = keysymForVirtualKeyCode(keyCode);
    if (!keysym) {
        return 0;
    }
    const std::uint32_t sym = *keysym;
    const bool letterOrDigit = (sym >= 'a' && sym <= 'z') || (sym >= '0' && sym <= '9');
    constexpr std::string_view punctuation = " .,;'[]\\/-=";
    // The cast keeps only the low byte, so a symbol such as 0xFF2E matches '.' here; the 0x7F
    // limit on the next line then turns it down.
    if (letterOrDigit || punctuation.find(static_cast<char>(sym)) != std::string_view::npos) {
        return sym <= 0x7F ? static_cast<char>(sym) : 0;
    }
    return 0;
}

} // namespace

std::string keyEquivalent(int keyCode) {
    for (const auto& [code, character] : kSpecialEquivalents) {
        if (code == keyCode) {
            std::string text;
            appendUtf8(text, character);
            return text;
        }
    }
    if (const char c = typedCharacter(keyCode)) {
        return std::string(1, c);
    }
    return std::to_string(keyCode);
}

std::string displayString(const KeyCombination& combination) {
    std::string text;
    constexpr std::pair<std::uint64_t, const char*> kModifiers[] = {{kModifierControl, "Ctrl+"},
                                                                    {kModifierOption, "Alt+"},
                                                                    {kModifierShift, "Shift+"},
                                                                    {kModifierCommand, "Super+"}};
    // The order of the table sets the order of the text, whatever the bit values: Shift has a
    // lower bit than Control but is written after it.
    for (const auto& [flag, name] : kModifiers) {
        if (combination.modifiers & flag) {
            text += name;
        }
    }
    // Names are tried before the typed character so that key 49 reads "Space" and not a blank. Key
    // 122 with Control and Shift gives "Ctrl+Shift+F1".
    for (const auto& [code, name] : kKeyNames) {
        if (code == combination.keyCode) {
            return text + name;
        }
    }
    if (char c = typedCharacter(combination.keyCode)) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        return text + c;
    }
    return text + std::to_string(combination.keyCode);
}

} // namespace qv
