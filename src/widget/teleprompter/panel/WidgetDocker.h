#pragma once

// Keeps the recording widget window beside the teleprompter panel, tops aligned, as if the two were one
// object: either window dragged moves both.

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace qv {

class RepeatingTimer;

/// Docks the widget window beside the prompter (the teleprompter panel) on the side where it fits and keeps
/// it there while either window moves or resizes. X has no child windows that move with their parent, so the
/// grouping is emulated: the docker moves the "child" by the parent's move itself, its own moves guarded by
/// `repositioning` so its observers do not see them.
///
/// Coordinates are the desktop's global points with y down; "tops aligned" is an equal top edge. Window sizes
/// are never changed. Main thread only.
class WidgetDocker final : public QObject {
public:
    enum class Side { leading, trailing };
    enum class Grouping { none, widgetUnderPrompter, prompterUnderWidget };
    enum class Pressed { widget, prompter };

    /// The window server's idea of where a window is (its frame origin), or none when it cannot tell.
    using ServerOrigin = std::function<std::optional<QPoint>(QWidget* window)>;

    /// The press watch runs on `mainExecutor`, timed by `clock`.
    WidgetDocker(Executor& mainExecutor, Clock& clock);
    ~WidgetDocker() override;

    /// Horizontal distance between the two windows.
    double gap = 8;
    /// Duration of an animated re-seat; 0 or less moves at once.
    double animationDuration = 0.2;
    std::function<void(const std::string&)> log = [](const std::string&) {
    };
    std::function<void()> onWidgetClosed;
    /// The pressed mouse buttons as a mask (bit 0 the left button), polled during a press: a move driven by
    /// the window manager swallows the release.
    std::function<int()> pressedMouseButtons;
    ServerOrigin serverOrigin;

    void dock(QWidget* widget, QWidget* prompter);
    void undock();

    bool isDocked() const { return isDocked_; }
    Side side() const { return side_; }
    Grouping grouping() const { return grouping_; }
    std::optional<Pressed> pressed() const { return pressed_; }

    /// The side for a widget of `widget` beside `prompter`: the side of the prompter's centre the widget's
    /// centre is on, unless only the other side fits inside `visibleFrame`.
    static Side chooseSide(std::optional<QRect> visibleFrame, QRect widget, QRect prompter, double gap);
    /// The frame `window` takes on screen, for placing windows side by side.
    static QRect frameOf(const QWidget* window);
    /// The widget's origin beside `prompter` on `side`.
    static QPoint dockedOrigin(Side side, QRect widget, QRect prompter, double gap);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void reposition(bool animated, std::function<void()> completion = {});
    void setGrouping(Grouping target);
    bool childRelationInPlace() const;
    void beginPress(Pressed which);
    void endPress();
    void syncFramesFromWindowServer();
    void shiftPrompter(int dx, int dy);
    void followWidget();
    void moveWindow(QWidget* window, QPoint origin);
    void carryChild(QWidget* moved, QPoint from);
    void stopAnimation();

    Executor& mainExecutor_;
    Clock& clock_;
    bool isDocked_ = false;
    Side side_ = Side::trailing;
    QPointer<QWidget> prompter_;
    QPointer<QWidget> widget_;
    bool repositioning_ = false;
    Grouping grouping_ = Grouping::none;
    bool monitoring_ = false;
    std::optional<Pressed> pressed_;
    std::unique_ptr<RepeatingTimer> pressWatch_;
    bool reseatAfterPress_ = false;
    std::optional<std::pair<QPoint, QPoint>> pressStart_;
    /// Where each window was last seen, to carry the child by the parent's move.
    QPoint lastPrompterOrigin_;
    QPoint lastWidgetOrigin_;
    QPointer<QObject> animation_;
    WeakToken alive_;
};

} // namespace qv
