/*
 * Re-registers a global shortcut whenever a view is shown, by means of an event filter that holds
 * the name, the action and the manager.
 */
#include "coreui/GlobalKeyboardShortcut.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace qv {
namespace {

// Registers on every show of the view it watches.
class GlobalKeyboardShortcutModifier final : public QObject {
public:
    GlobalKeyboardShortcutModifier(QWidget* view, ShortcutName name, std::function<void()> action,
                                   GlobalHotKeyManager* manager)
        : QObject(view), shortcutName_(std::move(name)), action_(std::move(action)), manager_(manager) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            GlobalHotKeyManager& manager = manager_ ? *manager_ : GlobalHotKeyManager::shared();
            // The action is passed without being moved out, because the next show registers it
            // again.
            manager.registerShortcut(shortcutName_, action_);
        }
        // False lets the event go on to the view, which still has to handle its own show.
        return false;
    }

private:
    ShortcutName shortcutName_;
    std::function<void()> action_;
    GlobalHotKeyManager* manager_;
};

} // namespace

void globalKeyboardShortcut(QWidget* view, const ShortcutName& name, std::function<void()> action,
                            GlobalHotKeyManager* manager) {
    // The view is the parent of this object and deletes it, so no pointer is kept.
    new GlobalKeyboardShortcutModifier(view, name, std::move(action), manager);
}

} // namespace qv
