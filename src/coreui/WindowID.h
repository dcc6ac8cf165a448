#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>
#include <QWidget>

class QWindow;

namespace qv {

/// The identifiers of the program's windows that other code finds. A window carries its identifier as its
/// object name (setWindowIdentifier).
enum class WindowID { main, auth, uploads, information, settings, selectionView, selectionOverlay };

/// "main-window", "auth", "uploads", "info-window", "settings", "selection-view", "selection-overlay".
std::string_view rawValue(WindowID id);
/// The identifier whose raw value is exactly `raw` (case-sensitive), or nothing.
std::optional<WindowID> windowIDFromRawValue(std::string_view raw);

/// Gives `window` the identifier `id`.
void setWindowIdentifier(QWidget* window, WindowID id);

/// The first window of the application's window list (in the order the windows were made) whose identifier
/// is `id`; null when none has it.
QWidget* findWindow(WindowID id);
/// Brings the window with `id` to the front of this process's windows and gives it the keyboard focus;
/// does nothing when there is none. A window that already has the focus is left where it is.
void focusWindow(WindowID id);
/// Raises and activates the window with `id` when there is one and it is not already active; a hidden window
/// stays hidden.
void raiseWindow(WindowID id);
/// The top-level widget whose native window is `window`; null when none is.
QWidget* topLevelWidgetOf(const QWindow* window);
/// Makes the window with `id` fully transparent; it stays open, listed and mapped.
void hideWindow(WindowID id);
/// True when a window with the identifier "selection-view" or "selection-overlay" is open (shown or not).
bool isSelectionWindowOpen();

/// The process-wide registry of per-window handlers: run `openHandler` each time the window becomes the
/// active (key) window, and `closeHandler` when it is about to close. One entry per window, removed when the
/// window closes or is destroyed. Main thread.
class WindowObserver {
public:
    using Handler = std::function<void(QWidget* window)>;

    static WindowObserver& shared();

    /// Observes `window`; observing it again only replaces both handlers (either may become empty).
    void observe(QWidget* window, Handler openHandler, Handler closeHandler);
    /// Whether `window` has an entry.
    bool isObserving(const QWidget* window) const;
    std::size_t count() const { return observers_.size(); }

private:
    class Observer;
    void remove(const QWidget* window);

    std::map<const QWidget*, std::unique_ptr<Observer>> observers_;
};

/// A zero-sized child that, on the next turn of the main event loop, hands the window hosting it to
/// `callback`, if that window has been created by then (no retry otherwise).
class WindowAccessor final : public QWidget {
public:
    WindowAccessor(QWidget* parent, std::function<void(QWidget* window)> callback);

private:
    std::function<void(QWidget*)> callback_;
};

/// Registers `onOpen` and `onClose` for the window that hosts `view` with WindowObserver::shared(), through a
/// WindowAccessor placed in `view`.
void onWindowOpenClose(QWidget* view, WindowObserver::Handler onOpen, WindowObserver::Handler onClose);

} // namespace qv
