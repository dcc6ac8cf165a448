/*
 * Turns a label into a menu button whose content opens in a panel placed next to it. The manager
 * holds which menu is open and its panel, and each menu recognises its own by a generated id.
 * Opening dismisses the current menu, builds and measures new content, fits a frame to the screen
 * and hands the panel to the manager. A click outside closes the panel and briefly sets a flag, so
 * that the same click landing on the label does not open the menu again.
 */
#include "widget/menus/PanelMenu.h"

#include <algorithm>

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/async/MainExecutor.h"
#include "platform/base/Uuid.h"
#include "widget/menus/PanelMenuManager.h"

namespace qv {

// Starts below the label's left edge, then corrects for the right, left and bottom edges in that
// order. A window at x 100 with a label at x 20, 40 wide, gives left 120 and a centre at 140.
QRectF MenuPlacement::frame() const {
    const double width = std::max(fit.width(), std::max(label.width(), kMinimumWidth));
    const double height = fit.height() + 2 * kVerticalPadding;
    const double left = window.x() + label.x();
    const double top = window.y() + label.y();
    const QPointF centre(left + label.width() * 0.5, top + label.height() * 0.5);
    const auto screen = std::find_if(screens.begin(), screens.end(),
                                     [&](const Screen& s) { return s.frame.contains(centre); });
    // No screen holds the label's centre, so the panel goes by the pointer and skips the edge
    // corrections.
    if (screen == screens.end()) {
        return QRectF(mouse.x() - 10, mouse.y() + 20, width, height);
    }
    const QRectF& visible = screen->available;
    double x = left;
    double y = top + label.height() + kGap;
    // Measured from the window's corner, and still subject to the edge checks below.
    if (manualPosition) {
        x = window.x() + manualPosition->x();
        y = window.y() + manualPosition->y();
    }
    if (x + width > visible.right()) {
        // The further left of two choices: against the screen edge, or right edges lined up with
        // the label. For a screen ending at 1000, a label at 950 that is 40 wide and a panel 200
        // wide, they are 800 less the margin, and 790.
        x = std::min(visible.right() - width - kEdgeMargin, left + label.width() - width);
    }
    if (x < visible.left()) {
        x = visible.left() + kEdgeMargin;
    }
    // Opens upwards instead, ending kGap above the label, even when a manual position was given.
    if (y + height > visible.bottom()) {
        y = top - kGap - height;
    }
    return QRectF(x, y, width, height);
}

namespace {

// The panel's surface: a dark rounded plate (the platform's thick material, without its blur).
class MenuSurface final : public QWidget {
public:
    MenuSurface(QWidget* content, double radius, int minimumWidth) : radius_(radius) {
        setAttribute(Qt::WA_TranslucentBackground);
        auto* column = new QVBoxLayout(this);
        column->setSizeConstraint(QLayout::SetNoConstraint);
        column->setContentsMargins(0, int(MenuPlacement::kVerticalPadding), 0,
                                   int(MenuPlacement::kVerticalPadding));
        column->setSpacing(0);
        column->addWidget(content, 0, Qt::AlignHCenter | Qt::AlignTop);
        setMinimumWidth(minimumWidth);
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, Qt::white);
        setPalette(colours);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(path, QColor(38, 38, 40, 242));
    }

private:
    double radius_;
};

} // namespace

// The caller owns the panel, and the panel owns the content through the surface, so deleting the
// panel deletes both.
std::unique_ptr<MenuPanel> makeMenuPanel(QWidget* content, double radius, const QRect& frame) {
    auto panel = std::make_unique<MenuPanel>();
    auto* surface = new MenuSurface(content, radius, frame.width());
    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel may be made shorter than its content (a page with fewer rows): the content is cut, not the
    // panel held up.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(surface);
    panel->setGeometry(frame);
    return panel;
}

PanelMenu::PanelMenu(QWidget* label, std::function<QWidget*()> makeContent, Options options, QWidget* parent)
    : QWidget(parent), label_(label), makeContent_(std::move(makeContent)), options_(options),
      manager_(options.manager ? *options.manager : PanelMenuManager::shared()),
      mainExecutor_(options.mainExecutor ? *options.mainExecutor : MainExecutor::get()),
      clock_(options.clock ? *options.clock : Clock::current()), menuID_(makeUUIDString()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    label_->setParent(this);
    // Lets presses on the label reach this widget, which decides what counts as a click.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label_);
    setCursor(Qt::ArrowCursor);
}

PanelMenu::~PanelMenu() {
    // Cancelling cannot recall work the timer has already posted; that work checks this token
    // before touching the menu.
    alive_.invalidate();
    if (ignoreTimer_) {
        clock_.cancelTimer(*ignoreTimer_);
    }
}

void PanelMenu::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void PanelMenu::mouseReleaseEvent(QMouseEvent* event) {
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click) {
        toggleMenu();
    }
}

void PanelMenu::toggleMenu() {
    // Closes when this menu is open, or when an outside click has just closed it. The flag is used
    // up here, so the next click opens again.
    if (manager_.currentMenuID() == menuID_ || ignoreNext_) {
        ignoreNext_ = false;
        manager_.dismiss();
        return;
    }
    ignoreNext_ = false;
    manager_.dismiss();
    manager_.setCurrentMenuID(menuID_);

    // The label's own window: its frame is what the label's position is measured in (the key window may be
    // another of the program's windows).
    QWidget* anchor = window();
    if (!anchor || !anchor->isVisible()) {
        manager_.setCurrentMenuID(std::nullopt); // nothing shows, so nothing is open
        return;
    }

    QWidget* content = makeContent_();
    content->adjustSize();
    MenuPlacement placement;
    placement.window = QRectF(anchor->geometry());
    placement.label = QRectF(QRect(label_->mapTo(anchor, QPoint(0, 0)), label_->size()));
    // Takes the larger in each direction: a hint of 200 x 80 with a minimum of 240 x 60 gives 240
    // x 80.
    placement.fit = QSizeF(content->sizeHint().expandedTo(content->minimumSize()));
    for (QScreen* screen : QGuiApplication::screens()) {
        placement.screens.push_back({QRectF(screen->geometry()), QRectF(screen->availableGeometry())});
    }
    placement.mouse = QPointF(QCursor::pos());
    placement.manualPosition = options_.manualPosition;
    const QRect frame = placement.frame().toRect();

    auto panel = makeMenuPanel(content, options_.radius.value_or(kDefaultRadius), frame);
    // Taken before the move below, which leaves `panel` empty.
    MenuPanel* shown = panel.get();
    manager_.open(std::move(panel), [this, alive = alive_.weak()](QPoint global) {
        if (alive) {
            handleOutsideClick(global);
        }
    });
    shown->makeKeyAndOrderFront();
}

void PanelMenu::handleOutsideClick(QPoint global) {
    MenuPanel* panel = manager_.currentMenuPanel();
    if (panel && panel->frameGeometry().contains(global)) {
        return;
    }
    if (manager_.currentMenuID() == menuID_) {
        ignoreNext_ = true;
        manager_.dismiss();
        // An earlier timer would clear the flag too soon for this click.
        if (ignoreTimer_) {
            clock_.cancelTimer(*ignoreTimer_);
        }
        // The flag must also lapse by itself: after a click elsewhere, no click on the label uses
        // it up, and it would swallow the next real one. The timer only posts, so the members
        // change on the main executor.
        ignoreTimer_ =
            clock_.scheduleAfter(kIgnoreInterval, [this, alive = alive_.weak(), main = mainExecutor_.ref()] {
                main.post([this, alive] {
                    if (alive) {
                        ignoreNext_ = false;
                        ignoreTimer_.reset();
                    }
                });
            });
        return;
    }
    manager_.dismiss();
}

} // namespace qv
