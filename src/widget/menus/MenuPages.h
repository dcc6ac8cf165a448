#pragma once

// The sub-pages of the main menu (workspaces, resolution, during-recording options) and its teleprompter row.

#include <memory>
#include <string>

#include <QWidget>

#include "widget/menus/MainMenu.h"
#include "widget/menus/MenuNavigation.h"

namespace qv {

/// The workspace page: the Back row, then one row per workspace of the model's list (rows 1 up), the saved
/// workspace (or the default one) marked. Choosing one saves it and goes back. Redraws when the list changes.
QWidget* makeWorkspacePage(const MainMenuEnvironment& env, MenuNavigationState& navigation);
/// The resolution page: the Back row and the four offered qualities, the current one marked. Choosing one
/// saves it, sets the model's quality, applies it to the camera and goes back.
QWidget* makeResolutionPage(const MainMenuEnvironment& env, MenuNavigationState& navigation);
/// The during-recording page: the Back row and the three switches of what happens while a take runs.
QWidget* makeDuringRecordingPage(const MainMenuEnvironment& env, MenuNavigationState& navigation);

/// The texts of the "Move Camera" question.
namespace MoveCameraAlert {
inline constexpr char message[] = "Move the camera while recording?";
inline constexpr char informative[] =
    "The camera is burned into the video where you drag it, so you can move it during a take.\n\n"
    "Layouts can't reposition or resize it afterwards.";
} // namespace MoveCameraAlert

} // namespace qv
