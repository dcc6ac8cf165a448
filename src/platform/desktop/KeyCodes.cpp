/*
 * Translates between X11 keysyms and virtual key codes, and from modifier keysyms to modifier
 * flags. One table serves both directions, searched from the top by symbol or by code, so a new
 * row takes effect both ways. Symbols that should translate in one direction only belong in the
 * switch of virtualKeyCodeForKeysym() instead.
 */
#include "platform/desktop/KeyCodes.h"

#include "platform/desktop/KeyEvent.h"

#include <array>
#include <utility>

namespace qv {
namespace {

// (keysym, virtual key code); letters in their lower-case symbol.
constexpr std::pair<std::uint32_t, int> kTable[] = {
    {'a', 0},      {'s', 1},      {'d', 2},      {'f', 3},      {'h', 4},      {'g', 5},      {'z', 6},
    {'x', 7},      {'c', 8},      {'v', 9},      {'b', 11},     {'q', 12},     {'w', 13},     {'e', 14},
    {'r', 15},     {'y', 16},     {'t', 17},     {'1', 18},     {'2', 19},     {'3', 20},     {'4', 21},
    {'6', 22},     {'5', 23},     {'=', 24},     {'9', 25},     {'7', 26},     {'-', 27},     {'8', 28},
    {'0', 29},     {']', 30},     {'o', 31},     {'u', 32},     {'[', 33},     {'i', 34},     {'p', 35},
    {0xff0d, 36},  {'l', 37},     {'j', 38},     {'\'', 39},    {'k', 40},     {';', 41},     {'\\', 42},
    {',', 43},     {'/', 44},     {'n', 45},     {'m', 46},     {'.', 47},     {0xff09, 48},  {' ', 49},
    {'`', 50},     {0xff08, 51},  {0xff1b, 53},  {0xffec, 54},  {0xffeb, 55},  {0xffe1, 56},  {0xffe5, 57},
    {0xffe9, 58},  {0xffe3, 59},  {0xffe2, 60},  {0xffea, 61},  {0xffe4, 62},  {0xffd0, 64},  {0xffae, 65},
    {0xffaa, 67},  {0xffab, 69},  {0xff0b, 71},  {0xffaf, 75},  {0xff8d, 76},  {0xffad, 78},  {0xffd1, 79},
    {0xffd2, 80},  {0xffbd, 81},  {0xffb0, 82},  {0xffb1, 83},  {0xffb2, 84},  {0xffb3, 85},  {0xffb4, 86},
    {0xffb5, 87},  {0xffb6, 88},  {0xffb7, 89},  {0xffd3, 90},  {0xffb8, 91},  {0xffb9, 92},  {0xffc2, 96},
    {0xffc3, 97},  {0xffc4, 98},  {0xffc0, 99},  {0xffc5, 100}, {0xffc6, 101}, {0xffc8, 103}, {0xffca, 105},
    {0xffcd, 106}, {0xffcb, 107}, {0xffc7, 109}, {0xffc9, 111}, {0xffcc, 113}, {0xff6a, 114}, {0xff50, 115},
    {0xff55, 116}, {0xffff, 117}, {0xffc1, 118}, {0xff57, 119}, {0xffbf, 120}, {0xff56, 121}, {0xffbe, 122},
    {0xff51, 123}, {0xff53, 124}, {0xff54, 125}, {0xff52, 126},
};

} // namespace

std::optional<int> virtualKeyCodeForKeysym(std::uint32_t keysym) {
    // The table holds letters in lower case only: 'A' is 65, adding 32 gives 97, which is 'a', and
    // the result is code 0.
    if (keysym >= 'A' && keysym <= 'Z') {
        keysym += 'a' - 'A';
    }
    // The Meta keys share codes 58 and 61 with the Alt rows 0xffe9 and 0xffea. Keeping them out of
    // the table leaves the reverse lookup one symbol for each of those codes.
    switch (keysym) {
    case 0xffe7: // Meta_L
        return 58;
    case 0xffe8: // Meta_R
        return 61;
    case 0xff80: // KP_Space
        return kKeyCodeSpace;
    default:
        break;
    }
    for (const auto& [sym, code] : kTable) {
        if (sym == keysym) {
            return code;
        }
    }
    // An unknown symbol gives an empty optional and not 0, because 0 is the code of 'a'.
    return std::nullopt;
}

// Not a full inverse: 'A' becomes 0 and comes back as 'a', and Meta_L becomes 58 and comes back as
// 0xffe9, Alt_L.
std::optional<std::uint32_t> keysymForVirtualKeyCode(int keyCode) {
    for (const auto& [sym, code] : kTable) {
        if (code == keyCode) {
            return sym;
        }
    }
    return std::nullopt;
}

// Left and right keys give the same flag, and Meta counts as Option, in line with the codes it
// shares with Alt. Caps Lock, 0xffe5, has a table row but gives 0 here.
std::uint64_t modifierFlagForKeysym(std::uint32_t keysym) {
    switch (keysym) {
    case 0xffe1: // Shift_L
    case 0xffe2: // Shift_R
        return kModifierShift;
    case 0xffe3: // Control_L
    case 0xffe4: // Control_R
        return kModifierControl;
    case 0xffe7: // Meta_L
    case 0xffe8: // Meta_R
    case 0xffe9: // Alt_L
    case 0xffea: // Alt_R
        return kModifierOption;
    case 0xffeb: // Super_L
    case 0xffec: // Super_R
        return kModifierCommand;
    default:
        return 0;
    }
}

} // namespace qv
