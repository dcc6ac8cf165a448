#pragma once

// A label that opens a menu: clicking it shows its content in a menu panel beside it; clicking it again,
// Escape, or a click anywhere outside the panel closes it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"

namespace qv {

class MenuPanel;
class PanelMenuManager;

/// A menu panel at `frame` showing `content` (owned) on its rounded surface of corner radius `radius`, 4
/// points of room above and below, not yet shown.
std::unique_ptr<MenuPanel> makeMenuPanel(QWidget* content, double radius, const QRect& frame);

/// Where a menu panel goes. Every rectangle is in the desktop's global coordinates (top-left origin, y down).
struct MenuPlacement {
    static constexpr double kMinimumWidth = 210;
    static constexpr double kVerticalPadding = 4;
    static constexpr double kGap = 2;
    static constexpr double kEdgeMargin = 5;

    /// The frame of the window that holds the label.
    QRectF window;
    /// The label's frame in that window.
    QRectF label;
    /// The content's own size (the panel adds its padding).
    QSizeF fit;
    /// Each screen's frame and the part of it windows may use (without panels and docks).
    struct Screen {
        QRectF frame;
        QRectF available;
    };
    std::vector<Screen> screens;
    QPointF mouse;
    /// Where the panel's top-left corner goes, in the window's coordinates; none: below the label.
    std::optional<QPointF> manualPosition;

    /// The panel's frame: at least 210 wide and as wide as the label, below the label (2 points clear) and
    /// left-aligned with it; moved left to end with the label (at least 5 points inside the usable area)
    /// when it would pass the right edge, 5 points inside the left edge when it would pass that, and above
    /// the label when it would pass the bottom. Below and beside the mouse when no screen holds the label.
    QRectF frame() const;
};

/// The menu's button: `label` (owned) clicked opens a panel whose content `makeContent` builds afresh for
/// each opening (so a menu always opens on its first page). Main thread.
class PanelMenu final : public QWidget {
public:
    static constexpr double kDefaultRadius = 10;
    /// After an outside click closed this menu, its own label's click is ignored for this long.
    static constexpr Clock::Duration kIgnoreInterval = std::chrono::milliseconds(500);

    struct Options {
        std::optional<QPointF> manualPosition;
        std::optional<double> radius;
        /// Null: the shared manager, the main executor, Clock::current().
        PanelMenuManager* manager = nullptr;
        Executor* mainExecutor = nullptr;
        Clock* clock = nullptr;
    };

    PanelMenu(QWidget* label, std::function<QWidget*()> makeContent, Options options,
              QWidget* parent = nullptr);
    ~PanelMenu() override;

    /// The label's click: closes this menu when it is open (or an outside click just closed it), otherwise
    /// closes any other and opens this one.
    void toggleMenu();
    const std::string& menuID() const { return menuID_; }
    bool ignoresNextClick() const { return ignoreNext_; }
    QWidget* label() const { return label_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void handleOutsideClick(QPoint global);

    QWidget* label_;
    std::function<QWidget*()> makeContent_;
    Options options_;
    PanelMenuManager& manager_;
    Executor& mainExecutor_;
    Clock& clock_;
    std::string menuID_;
    bool ignoreNext_ = false;
    bool pressed_ = false;
    std::optional<Clock::TimerId> ignoreTimer_;
    WeakToken alive_;
};

} // namespace qv
