#pragma once

// The floating panel that holds the teleprompter: borderless, above normal windows, on every workspace, and
// never taking the keyboard unless a click on a stopped prompter or the program asks for it.

#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class TeleprompterPanel final : public QWidget {
public:
    static constexpr int kDefaultWidth = 620;
    static constexpr int kHeight = 383;
    static constexpr int kMinimumWidth = 380;
    static constexpr int kMinimumHeight = 180;

    explicit TeleprompterPanel(QWidget* parent = nullptr);

    /// What Escape does; Escape never goes further, also without one.
    std::function<void()> escapeAction;
    /// Whether a click should make the panel the key window now.
    std::function<bool()> wantsKeyOnClick = [] {
        return false;
    };
    /// Called after the panel moved or resized, and after it gained or lost the keyboard.
    std::function<void()> onFrameChanged;
    std::function<void()> onKeyChanged;

    bool becomesKeyOnlyIfNeeded() const;
    void setBecomesKeyOnlyIfNeeded(bool value) { storedBecomesKeyOnlyIfNeeded_ = value; }

    /// The edit action a key equivalent sends to the focused view: with Control alone (Shift allowed), "z"
    /// with Shift is "redo"; without Shift "a" "selectAll", "c" "copy", "v" "paste", "x" "cut", "z" "undo".
    static std::optional<const char*> keyEquivalentAction(int key, Qt::KeyboardModifiers modifiers);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool performKeyEquivalent(QKeyEvent* event);

    bool storedBecomesKeyOnlyIfNeeded_ = true;
    /// Where the pointer grabbed the panel's background, relative to its origin, while dragging it.
    std::optional<QPoint> dragOffset_;
};

} // namespace qv
