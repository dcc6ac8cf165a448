#pragma once

// The lower half of the floating widget while no take runs: the camera and microphone menus, the record
// button and the row of recording-type buttons, stacked at the bottom of the room the widget gives them.

#include "widget/views/IdleControlsState.h"

#include <memory>

#include <QWidget>

namespace qv {

class DeviceMenu;
class RecordButton;
class RecordingTypePicker;
class RecordingTypeSelection;
class WidgetViewModel;

/// The idle controls. A new one is made each time the widget returns to idle, with fresh view state. When
/// shown it selects the user's saved recording type; when hidden or destroyed it cancels the pending hover
/// preview and fall-back (a take already being started goes on). Whenever its window becomes the active
/// window it brings the program and that window to the front, unless a selection window is open; that
/// handler stays with the window for as long as the window lives. Main thread.
class WidgetIdleControlsView final : public QWidget {
public:
    using HoverState = qv::HoverState;

    WidgetIdleControlsView(WidgetViewModel& model, QWidget* parent = nullptr);
    WidgetIdleControlsView(WidgetViewModel& model, IdleControlsEnvironment env, QWidget* parent = nullptr);
    ~WidgetIdleControlsView() override;

    IdleControlsState& state() const { return *state_; }
    RecordingTypeSelection& selection() const { return *selection_; }
    DeviceMenu* cameraMenu() const { return cameraMenu_; }
    DeviceMenu* microphoneMenu() const { return microphoneMenu_; }
    RecordButton* recordButton() const { return recordButton_; }
    RecordingTypePicker* typePicker() const { return picker_; }

    /// What happens when `window` becomes the active window (the handler the view registers).
    static void bringToFront(const IdleControlsEnvironment& env, QWidget* window);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    IdleControlsEnvironment env_;
    std::shared_ptr<IdleControlsState> state_ = std::make_shared<IdleControlsState>();
    std::unique_ptr<RecordingTypeSelection> selection_;
    DeviceMenu* cameraMenu_ = nullptr;
    DeviceMenu* microphoneMenu_ = nullptr;
    RecordButton* recordButton_ = nullptr;
    RecordingTypePicker* picker_ = nullptr;
};

} // namespace qv
