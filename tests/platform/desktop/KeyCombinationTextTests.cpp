/*
 * Checks two conversions of key codes to text: keyEquivalent gives the string for a bare code, and
 * displayString gives a readable name for a code with its modifiers. Each test walks a table of
 * inputs and expected texts. A mismatch prints the key code and the loop goes on, so one wrong row
 * does not hide the others.
 */
#include "platform/desktop/KeyCombinationText.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(KeyCombinationTextTest, KeyEquivalentOfEveryKindOfKey) {
    const std::pair<int, std::string> cases[] = {
        {0, "a"},
        {6, "z"},
        {46, "m"},
        {29, "0"},
        {23, "5"},
        {25, "9"},
        {49, " "},
        {47, "."},
        {43, ","},
        {41, ";"},
        {39, "'"},
        {33, "["},
        {30, "]"},
        {42, "\\"},
        {44, "/"},
        {27, "-"},
        {24, "="},
        {122, "\uF704"},
        {96, "\uF708"},
        {111, "\uF70F"},
        {126, "\uF700"},
        {125, "\uF701"},
        {123, "\uF702"},
        {124, "\uF703"},
        {48, "\t"},
        {51, "\x7F"},
        {115, "\uF729"},
        {119, "\uF72B"},
        {116, "\uF72C"},
        {121, "\uF72D"},
        // Keys outside the table, the grave accent included, are written as their code.
        {36, "36"},
        {53, "53"},
        {50, "50"},
        {117, "117"},
        {500, "500"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(keyEquivalent(code), text) << "key code " << code;
    }
}

// Modifiers come out as Ctrl, Alt, Shift, Super, however the flags were combined. The function and
// caps lock flags leave no text: 96 with the function flag is just F5. Key 36 is Return here,
// though keyEquivalent writes it as 36.
TEST(KeyCombinationTextTest, DisplayStringOrdersModifiersAndNamesKeys) {
    const std::pair<KeyCombination, std::string> cases[] = {
        {{23, kModifierCommand | kModifierShift}, "Shift+Super+5"},
        {{15, kModifierControl | kModifierOption | kModifierShift | kModifierCommand},
         "Ctrl+Alt+Shift+Super+R"},
        {{96, kModifierFunction}, "F5"},
        {{49, kModifierControl | kModifierOption}, "Ctrl+Alt+Space"},
        {{123, kModifierOption | kModifierCapsLock}, "Alt+Left"},
        {{44, kModifierControl}, "Ctrl+/"},
        {{36, 0}, "Return"},
        {{500, kModifierShift}, "Shift+500"},
    };
    for (const auto& [combination, text] : cases) {
        EXPECT_EQ(displayString(combination), text) << "key code " << combination.keyCode;
    }
}

} // namespace
} // namespace qv
