/*
 * Builds the idle controls as one bottom-aligned column and fills in the environment they run
 * with. The constructor resolves the environment first, then makes the recording-type selection,
 * then the menus and buttons, which are handed the same view state and environment; the record
 * button and the type picker also hold the selection by reference. Showing the view loads the
 * saved type into the selection, and hiding or destroying it cancels the selection's hover tasks.
 * The window handler works from its own copy of the environment.
 */
#include "widget/views/WidgetIdleControlsView.h"

#include "core/hotkeys/GlobalHotKeyManager.h"
#include "coreui/WindowID.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/views/DeviceMenus.h"
#include "widget/views/RecordButton.h"
#include "widget/views/SymbolView.h"

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <vector>

namespace qv {
namespace {

// Keeps `lifted` drawn `lift` points above the place `slot` takes in the layout: the slot keeps the room,
// the control is shown higher.
class LiftedOver final : public QObject {
public:
    // The slot owns this filter, so it goes when the slot goes. `lifted` has to be a sibling of
    // the slot, because the slot's geometry is applied to it unchanged but for the lift, in the
    // same parent coordinates.
    LiftedOver(QWidget* slot, QWidget* lifted, int lift)
        : QObject(slot), slot_(slot), lifted_(lifted), lift_(lift) {
        slot->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The lifted control is in no layout, so these three events are what places it. With a
        // lift of 8, a slot at y 100 puts the control at y 92 with the slot's own width and
        // height.
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
            event->type() == QEvent::Show) {
            lifted_->setGeometry(slot_->geometry().translated(0, -lift_));
        }
        // False lets the slot go on to handle the event itself.
        return false;
    }

private:
    QWidget* slot_;
    QWidget* lifted_;
    int lift_;
};

} // namespace

// Works on a copy and fills only the members left empty, so whatever the caller set is kept. Code
// that receives the result can use the members filled here without checking them.
IdleControlsEnvironment IdleControlsEnvironment::resolved() const {
    IdleControlsEnvironment env = *this;
    if (!env.mainExecutor) {
        env.mainExecutor = &MainExecutor::get();
    }
    if (!env.clock) {
        env.clock = &Clock::current();
    }
    if (!env.defaults) {
        env.defaults = &UserDefaults::standard();
    }
    if (!env.menuManager) {
        env.menuManager = &PanelMenuManager::shared();
    }
    if (!env.shortcuts) {
        env.shortcuts = &ShortcutRegistry::shared();
    }
    if (!env.hotKeys) {
        env.hotKeys = &GlobalHotKeyManager::shared();
    }
    if (!env.isSelectionWindowOpen) {
        // The qualification is needed: inside this member function the bare name would find the
        // std::function member being assigned, not the free function.
        env.isSelectionWindowOpen = [] {
            return qv::isSelectionWindowOpen();
        };
    }
    if (!env.activateApplication) {
        // This process is the program's one running instance: activating it is activating its window.
        env.activateApplication = [](QWidget* window) {
            if (!window->isActiveWindow()) {
                window->activateWindow();
            }
        };
    }
    if (!env.orderFront) {
        env.orderFront = [](QWidget* window) {
            window->raise();
        };
    }
    return env;
}

WidgetIdleControlsView::WidgetIdleControlsView(WidgetViewModel& model, QWidget* parent)
    : WidgetIdleControlsView(model, IdleControlsEnvironment{}, parent) {}

WidgetIdleControlsView::WidgetIdleControlsView(WidgetViewModel& model, IdleControlsEnvironment env,
                                               QWidget* parent)
    : QWidget(parent), env_(env.resolved()) {
    setObjectName(QStringLiteral("WidgetIdleControlsView"));
    // Made before the controls below, since the record button and the picker take a reference to
    // it.
    selection_ = std::make_unique<RecordingTypeSelection>(model, state_, env_);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 0);
    stack->setSpacing(8);
    // The controls sit at the bottom of whatever room the widget gives them.
    stack->addStretch(1);

    // The menu is a child of this view but is not added to the layout; the slot stands in for it
    // there. The slot copies the menu's height once, here, so the menu must already have its final
    // height when it is constructed.
    cameraMenu_ = new DeviceMenu(DeviceMenuKind::camera, model, state_, env_, this);
    auto* cameraSlot = new QWidget(this);
    cameraSlot->setFixedHeight(cameraMenu_->height());
    cameraSlot->setAttribute(Qt::WA_TransparentForMouseEvents);
    new LiftedOver(cameraSlot, cameraMenu_, 8);
    stack->addWidget(cameraSlot);
    // Zero-height children still take the stack's spacing on both sides.
    stack->addWidget(verticalGap(0, this));
    microphoneMenu_ = new DeviceMenu(DeviceMenuKind::microphone, model, state_, env_, this);
    stack->addWidget(microphoneMenu_);
    stack->addWidget(verticalGap(16, this));
    recordButton_ = new RecordButton(*selection_, state_, env_, this);
    stack->addWidget(recordButton_);
    stack->addWidget(verticalGap(0, this));
    picker_ = new RecordingTypePicker(*selection_, state_, env_, this);
    stack->addWidget(picker_, 0, Qt::AlignHCenter);
    // Siblings made later stack above earlier ones, so the lifted menu is put back on top.
    cameraMenu_->raise();

    // Registered with the window itself, so it goes on working after these controls are gone; it holds
    // nothing of them.
    IdleControlsEnvironment handlerEnv = env_;
    onWindowOpenClose(this, [handlerEnv](QWidget* window) { bringToFront(handlerEnv, window); }, {});
}

WidgetIdleControlsView::~WidgetIdleControlsView() {
    // Cancelled first, while the children and the selection still exist.
    selection_->cancelHoverTasks();
    // The children use the selection; they go before it.
    std::vector<QPointer<QWidget>> widgets;
    // The list is copied before deleting because each deletion changes children(). QPointer turns
    // null if a widget goes along with an earlier one, and deleting null does nothing. Left to
    // QWidget's own destructor, the children would go only after the members, the selection among
    // them.
    for (QObject* child : children()) {
        if (child->isWidgetType()) {
            widgets.emplace_back(static_cast<QWidget*>(child));
        }
    }
    for (const QPointer<QWidget>& widget : widgets) {
        delete widget.data();
    }
}

// Expects a resolved environment: the three functions are called unchecked, and an empty
// std::function would throw. A null window, or an open selection window, leaves the window order
// as it is.
void WidgetIdleControlsView::bringToFront(const IdleControlsEnvironment& env, QWidget* window) {
    if (!window || env.isSelectionWindowOpen()) {
        return;
    }
    env.activateApplication(window);
    env.orderFront(window);
}

void WidgetIdleControlsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    selection_->loadSavedType();
}

void WidgetIdleControlsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    selection_->cancelHoverTasks();
}

} // namespace qv
