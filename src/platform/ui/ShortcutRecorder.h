#pragma once

#include "platform/desktop/ShortcutRegistry.h"

#include <functional>
#include <optional>

#include <QWidget>

class QKeyEvent;
class QPushButton;

namespace qv {

/// The control that records the combination of one global shortcut name.
///
/// It shows the registry's combination in its printable form ("Ctrl+Alt+Space"), or a placeholder when the
/// name has none. A click starts recording and takes the keyboard: the next key pressed with at least one of
/// Ctrl, Alt or Super held (or a function key alone) is stored in the registry under the name; Escape alone
/// ends recording unchanged; Backspace or Delete alone clears the name. Anything else is refused with a beep
/// and recording goes on. The clear button beside the combination clears the name. After every stored change,
/// and only then, `onChange` is called with the new combination (none after clearing). Main thread.
class ShortcutRecorder final : public QWidget {
public:
    using ChangeHandler = std::function<void(std::optional<KeyCombination>)>;

    /// `registry` must outlive the control (the shared registry when null).
    ShortcutRecorder(ShortcutName name, ChangeHandler onChange = {}, ShortcutRegistry* registry = nullptr,
                     QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    bool isRecording() const { return recording_; }
    /// What the control shows: the printable combination, the placeholder or the recording prompt.
    QString shownText() const;
    QPushButton* recordButton() const { return button_; }
    QPushButton* clearButton() const { return clear_; }

    static constexpr const char* kPlaceholder = "Record Shortcut";
    static constexpr const char* kPrompt = "Type Shortcut";

    /// The combination a key event makes (virtual key code and held modifiers); none for a modifier key
    /// alone or a key without a code.
    static std::optional<KeyCombination> combinationOf(const QKeyEvent& event);

    void startRecording();
    void stopRecording();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void store(std::optional<KeyCombination> combination);
    void refresh();

    ShortcutName name_;
    ChangeHandler onChange_;
    ShortcutRegistry& registry_;
    QPushButton* button_;
    QPushButton* clear_;
    bool recording_ = false;
};

} // namespace qv
