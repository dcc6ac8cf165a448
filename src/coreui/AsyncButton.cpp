/*
 * Runs an asynchronous action from a button press or an external trigger and shows its progress
 * and failure. Both starts go through setState(), which cancels the old task, swaps label and
 * spinner, and spawns the action on the main executor. The finished task stores an error if there
 * was one and calls setState() again to return to idle. Whether the button accepts presses follows
 * from the state and the error together, so a change in either calls updateEnabled().
 */
#include "coreui/AsyncButton.h"

#include "coreui/ArcSpinner.h"

#include "coreui/Environment.h"
#include "platform/async/Cancellation.h"
#include "platform/async/MainExecutor.h"

#include <memory>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

namespace qv {
namespace {

/// The platform spinner at half the button's size, centred, in the button's text colour.
ArcSpinner* makeButtonSpinner(QWidget* parent) {
    ArcSpinner::Look look;
    look.step = std::chrono::milliseconds(50);
    look.penWidth = 2;
    look.color = [](const QWidget& spinner) {
        return spinner.palette().color(QPalette::ButtonText);
    };
    look.circle = [](QSize size) {
        // Half the shorter side, but at least 8: a button of 100 by 30 gives a circle of 15 at
        // (42.5, 7.5).
        const int side = std::max(8, std::min(size.width(), size.height()) / 2);
        return QRectF((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side);
    };
    return new ArcSpinner(std::move(look), parent);
}

} // namespace

AsyncButton::AsyncButton(Action action, QWidget* label, BoolBinding* externalTrigger, QWidget* parent,
                         AlertPresenter* presenter)
    : QWidget(parent), action_(std::move(action)), button_(new QPushButton(this)), label_(label),
      spinner_(makeButtonSpinner(button_)), error_(new ErrorState(this)), trigger_(externalTrigger) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(button_);
    auto* inner = new QHBoxLayout(button_);
    inner->setContentsMargins(8, 4, 8, 4);
    inner->addWidget(label_, 0, Qt::AlignCenter);
    // Without this the label would take the clicks that land on it instead of passing them to the
    // button beneath.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The effect starts at 0.7 opacity; an idle label is drawn in full.
    auto* fade = new QGraphicsOpacityEffect(label_);
    fade->setOpacity(1.0);
    label_->setGraphicsEffect(fade);
    // QPushButton works out its size hint from its own text and icon, not from a layout inside it,
    // so the label's needs are set as a minimum.
    button_->setMinimumSize(inner->sizeHint());
    spinner_->hide();

    QObject::connect(button_, &QPushButton::clicked, this, [this] { setState(State::loading); });
    QObject::connect(error_, &ErrorState::changed, this, [this] { updateEnabled(); });
    if (externalTrigger) {
        QObject::connect(externalTrigger, &BoolBinding::changed, this, [this](bool value) {
            if (!value) {
                return;
            }
            setState(State::loading);
            // Written back on a later turn, so the trigger does not change again while it is still
            // announcing true. The false then arrives in the handler above and returns early.
            QTimer::singleShot(0, this, [this] {
                if (trigger_) {
                    trigger_->setValue(false);
                }
            });
        });
    }
    errorAware(this, error_, presenter);
}

AsyncButton::AsyncButton(const QString& title, Action action, QWidget* parent, AlertPresenter* presenter)
    : AsyncButton(std::move(action), new QLabel(title), nullptr, parent, presenter) {}

AsyncButton::~AsyncButton() {
    task_.cancel();
}

void AsyncButton::updateEnabled() {
    button_->setEnabled(state_ == State::idle && !error_->hasError());
}

void AsyncButton::setState(State state) {
    if (state == state_) {
        return; // same identity: the running task goes on, nothing new starts
    }
    state_ = state;
    task_.cancel();
    static_cast<QGraphicsOpacityEffect*>(label_->graphicsEffect())
        ->setOpacity(state == State::loading ? 0.0 : 1.0);
    // The spinner is in no layout, so it takes the button's current rectangle at each state
    // change.
    spinner_->setGeometry(button_->rect());
    spinner_->setVisible(state == State::loading);
    updateEnabled();
    if (state != State::loading) {
        task_ = {};
        return;
    }
    // The lambda captures a guarded pointer and a copy of the action, not this, because the widget
    // may be destroyed while the action is suspended.
    QPointer<AsyncButton> self(this);
    Action action = action_;
    task_ = spawn(MainExecutor::get(), [self, action]() -> Task<void> {
        std::exception_ptr failure;
        try {
            co_await action();
        } catch (const CancellationError&) {
            co_return; // the button went away (or moved on): nothing to show
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || isCancelled()) {
            co_return;
        }
        // The error is stored before the state turns idle; in the other order updateEnabled()
        // would enable the button for a moment before the failure disabled it.
        if (failure) {
            self->error_->setError(failure);
        }
        self->setState(State::idle);
    });
}

} // namespace qv
