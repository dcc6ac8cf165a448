/*
 * Tables for the rule that picks the app's state from sign-in, permissions and a running take. The
 * second table first reduces a take's two flags to one and feeds the result into the same rule.
 */
#include "app/AppState.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Three yes-or-no inputs give 2 x 2 x 2 = 8 rows. The take matters in just one case, signed in
// without permissions: there it turns requestingPermissions into widget.
TEST(AppStateGateTests, ResolvesEveryCombinationOfTheThreeInputs) {
    struct Row {
        bool signedIn, granted, takeActive;
        AppState expected;
    };
    const Row rows[] = {
        {false, false, false, AppState::requestingAuthentication},
        {false, false, true, AppState::requestingAuthentication},
        {false, true, false, AppState::requestingAuthentication},
        // Signed out wins even over a running take.
        {false, true, true, AppState::requestingAuthentication},
        {true, false, false, AppState::requestingPermissions},
        {true, false, true, AppState::widget},
        {true, true, false, AppState::widget},
        {true, true, true, AppState::widget},
    };
    for (const auto& row : rows) {
        // Prints the inputs in column order, so a failure names its row.
        EXPECT_EQ(AppStateGate::resolve(row.signedIn, row.granted, row.takeActive), row.expected)
            << row.signedIn << row.granted << row.takeActive;
    }
}

// Either flag alone is enough. For {false, true} the take counts as active, so resolve(true,
// false, true) gives widget; only {false, false} falls back to requestingPermissions.
TEST(AppStateGateTests, APausedTakeKeepsTheWidgetWhileAPermissionIsMissing) {
    struct Row {
        TakeActivity activity;
        bool counts;
    };
    const Row rows[] = {
        {{false, false}, false},
        {{true, false}, true},
        {{false, true}, true},
        {{true, true}, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(takeCountsAsActive(row.activity), row.counts);
        EXPECT_EQ(AppStateGate::resolve(true, false, takeCountsAsActive(row.activity)),
                  row.counts ? AppState::widget : AppState::requestingPermissions);
    }
}

} // namespace
} // namespace qv
