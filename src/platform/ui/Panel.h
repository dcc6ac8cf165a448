#pragma once

#include <functional>

#include <QWidget>

namespace qv {

/// A floating top-level panel of the program: borderless, shown without taking the focus from the user's
/// program (a non-activating panel), yet able to take the keys when asked (makeKeyWindow). Escape runs the
/// panel's escape action once and then goes on to the usual key handling, like any other key.
class Panel : public QWidget {
public:
    explicit Panel(Qt::WindowFlags extraFlags = {});

    /// Replaces the action Escape runs; an empty one makes Escape do nothing of the panel's own.
    void setEscapeKeyAction(std::function<void()> action) { escapeKeyAction_ = std::move(action); }
    bool hasEscapeKeyAction() const { return static_cast<bool>(escapeKeyAction_); }
    /// Runs the escape action, when there is one.
    void cancelOperation();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> escapeKeyAction_;
};

} // namespace qv
