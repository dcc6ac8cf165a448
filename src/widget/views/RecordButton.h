#pragma once

// The idle controls' record button and the row of recording-type buttons, with what ties them together:
// resting the pointer on a type previews it on the record button, leaving falls back to the saved type, a
// type click saves that type and starts a take of it, and the record button starts a take of the type it
// shows.

#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/ObserverToken.h"
#include "widget/views/IdleControlsState.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

class QPushButton;

namespace qv {

class AsyncButton;
class QuorviaLogger;
class WidgetViewModel;

/// "Screen", "Window", "Area", "Cam-only".
QString recordingTypeTitle(RecordingDisplayType type);
/// "Record " and the title word.
QString recordButtonTitle(RecordingDisplayType type);
/// The logger of the idle controls (category "WidgetView").
const QuorviaLogger& widgetViewLogger();

/// The behaviour behind the two controls, over the view state they share. Every member runs on the main
/// executor; the tasks it starts hold the state weakly and do nothing once the controls are gone.
class RecordingTypeSelection {
public:
    /// How long the pointer rests on a type button before the record button previews it.
    static constexpr Clock::Duration kPreviewDelay = std::chrono::milliseconds(350);
    /// How long after the pointer leaves the picker or the record button the saved type comes back.
    static constexpr Clock::Duration kFallBackDelay = std::chrono::milliseconds(500);
    /// How long the title fades out before the new one springs in.
    static constexpr Clock::Duration kTitleFadeOut = std::chrono::milliseconds(50);

    /// `env` resolved.
    RecordingTypeSelection(WidgetViewModel& model, std::shared_ptr<IdleControlsState> state,
                           IdleControlsEnvironment env);
    ~RecordingTypeSelection();
    RecordingTypeSelection(const RecordingTypeSelection&) = delete;
    RecordingTypeSelection& operator=(const RecordingTypeSelection&) = delete;

    void pointerEnteredType(RecordingDisplayType type);
    void pointerLeftType(RecordingDisplayType type);
    void pointerEnteredRecordButton();
    void pointerLeftRecordButton();
    /// A type button pressed: cancels both hover tasks, saves the type and starts a take of it.
    void typePressed(RecordingDisplayType type);
    /// The record button pressed: a take of the type it shows.
    void recordPressed();
    /// Starts a take of `type` in a task of its own (not kept); a failure other than a cancellation is
    /// logged once.
    TaskHandle<void> startCapture(RecordingDisplayType type);
    /// The saved type, or `display` when there is none (nobody signed in, nothing saved, undecodable).
    RecordingDisplayType savedTypeOrDisplay() const;
    /// Loads the saved type into the selection (the controls appearing).
    void loadSavedType();
    /// Cancels and forgets both hover tasks (the controls disappearing).
    void cancelHoverTasks();

private:
    void startFallBack();
    void titleChanged();

    WidgetViewModel& model_;
    std::shared_ptr<IdleControlsState> state_;
    IdleControlsEnvironment env_;
    ObserverToken selectionObserver_;
};

/// The wide red record button: a dot, "Record <type>" and the shortcut bound to that type. Main thread.
class RecordButton final : public QWidget {
public:
    RecordButton(RecordingTypeSelection& selection, std::shared_ptr<IdleControlsState> state,
                 IdleControlsEnvironment env, QWidget* parent = nullptr);
    ~RecordButton() override;

    /// The title shown ("Record Screen") and the shortcut hint (empty when none shows).
    QString title() const;
    QString shortcutHint() const;
    /// The title's opacity now (it fades out and springs back in when the type changes).
    double titleOpacity() const { return titleOpacity_; }
    QPushButton* pressable() const { return pressable_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class TitleFade;
    void refreshTitle();
    void setTitleOpacity(double opacity);

    RecordingTypeSelection& selection_;
    std::shared_ptr<IdleControlsState> state_;
    IdleControlsEnvironment env_;
    QPushButton* pressable_ = nullptr;
    QWidget* label_ = nullptr;
    QString shownTitle_;
    QString shownHint_;
    bool pressed_ = false;
    double titleOpacity_ = 1.0;
    std::unique_ptr<TitleFade> fade_;
    std::vector<ObserverToken> observers_;
};

/// One small type button of the picker. Main thread.
class RecordingTypeButton final : public QWidget {
public:
    RecordingTypeButton(RecordingDisplayType type, RecordingTypeSelection& selection,
                        std::shared_ptr<IdleControlsState> state, QWidget* parent = nullptr);

    RecordingDisplayType type() const { return type_; }
    /// The icon's colour and plate now.
    double iconOpacity() const;
    double plateOpacity() const;
    QPushButton* pressable() const { return pressable_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    RecordingDisplayType type_;
    RecordingTypeSelection& selection_;
    std::shared_ptr<IdleControlsState> state_;
    QPushButton* pressable_ = nullptr;
    std::vector<ObserverToken> observers_;
};

/// The row of the four type buttons (display, window, area, camera); it binds the four global record
/// shortcuts when first shown. Main thread.
class RecordingTypePicker final : public QWidget {
public:
    RecordingTypePicker(RecordingTypeSelection& selection, std::shared_ptr<IdleControlsState> state,
                        const IdleControlsEnvironment& env, QWidget* parent = nullptr);

    RecordingTypeButton* button(RecordingDisplayType type) const;

private:
    std::vector<RecordingTypeButton*> buttons_;
};

} // namespace qv
