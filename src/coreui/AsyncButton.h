#pragma once

#include "coreui/Bindings.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"

#include <functional>

#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace qv {

class AlertPresenter;

/// A button whose action is asynchronous work that may fail.
///
/// A press (or the external trigger turning true) moves it to `loading`: the label turns transparent (keeping
/// its size) under a small spinner, the button ignores presses, and the action runs as a task on the main
/// executor. When the action returns the button is `idle` again; when it throws, the error is shown in the
/// error alert (errorAware) and the button stays disabled until the alert is dismissed. Removing the button
/// cancels a running action. Main thread.
class AsyncButton final : public QWidget {
public:
    using Action = std::function<Task<void>()>;
    enum class State { idle, loading };

    /// `label` becomes the button's content; `externalTrigger` (may be null) starts the action when it turns
    /// true and is then written back to false on the next turn of the main loop.
    AsyncButton(Action action, QWidget* label, BoolBinding* externalTrigger = nullptr,
                QWidget* parent = nullptr, AlertPresenter* presenter = nullptr);
    /// A button labelled with `title`.
    AsyncButton(const QString& title, Action action, QWidget* parent = nullptr,
                AlertPresenter* presenter = nullptr);
    ~AsyncButton() override;

    State state() const { return state_; }
    ErrorState* errorState() const { return error_; }
    QPushButton* button() const { return button_; }
    QWidget* label() const { return label_; }
    QWidget* spinner() const { return spinner_; }

private:
    void setState(State state);
    void updateEnabled();

    Action action_;
    QPushButton* button_;
    QWidget* label_;
    QWidget* spinner_;
    ErrorState* error_;
    QPointer<BoolBinding> trigger_;
    State state_ = State::idle;
    TaskHandle<void> task_;
};

} // namespace qv
