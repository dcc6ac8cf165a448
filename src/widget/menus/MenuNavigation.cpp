/*
 * Holds the menus' page history and the rows that make up their pages. MenuNavigationState changes
 * the current page and tells the rows, through the panel manager's notification center, when to
 * register again and which index is selected. A MenuRow registers its action with the manager
 * under its index while it is shown, so the keyboard and the pointer both end in trigger(). List
 * items and the Back header are built from such rows, with labels that let the mouse through to
 * them.
 */
#include "widget/menus/MenuNavigation.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/async/MainExecutor.h"
#include "platform/ui/IconProvider.h"
#include "widget/menus/PanelMenuManager.h"

namespace qv {

// ---- navigation ----

MenuNavigationState::MenuNavigationState(PanelMenuManager* manager, Executor* mainExecutor, Clock* clock)
    : manager_(manager ? *manager : PanelMenuManager::shared()),
      mainExecutor_(mainExecutor ? *mainExecutor : MainExecutor::get()),
      clock_(clock ? *clock : Clock::current()) {}

// Two guards, since cancelling a timer does not reach work it has already posted: that work finds
// the alive flag invalid and does nothing.
MenuNavigationState::~MenuNavigationState() {
    alive_.invalidate();
    for (Clock::TimerId id : timers_) {
        clock_.cancelTimer(id);
    }
}

// The order matters. The items are reset before the page changes, because the new page's rows
// register as they are shown and a later reset would drop them. The transition is set first as
// well, since observers of currentPage read it while set() runs. Going from the main page to the
// workspace list leaves the main page on the stack for goBack().
void MenuNavigationState::navigate(MenuPage page) {
    auto stack = navigationStack.get();
    stack.push_back(currentPage.get());
    navigationStack.setAlways(std::move(stack));
    manager_.resetItems();
    transition_ = kSlideDuration;
    currentPage.set(std::move(page));
}

// Does nothing on an empty stack, which is the state at the first page.
void MenuNavigationState::goBack() {
    auto stack = navigationStack.get();
    if (stack.empty()) {
        return;
    }
    MenuPage previous = stack.back();
    stack.pop_back();
    navigationStack.setAlways(std::move(stack));
    manager_.resetItems();
    transition_ = kSlideDuration;
    currentPage.set(std::move(previous));
    // The main page is only moved out of view and never hidden, so its rows get no show event on
    // the way back and would stay unregistered after resetItems(). The first notification makes
    // the visible rows register again; the second, sent after a further delay so that they are in
    // place, selects index 0.
    after(kReregistrationDelay, [this] {
        manager_.notificationCenter().post(MenuNotification::forceReregistration);
        after(kReselectionDelay, [this] {
            manager_.notificationCenter().post(MenuNotification::selectionChanged, {{"index", 0}});
        });
    });
}

// Clears the transition before changing the page, so observers see a jump instead of a slide.
void MenuNavigationState::reset() {
    transition_.reset();
    currentPage.set(MenuPage{});
    navigationStack.set({});
}

// Runs the work on the main executor after the delay. The alive check is made inside the posted
// call, right before the work, which is what allows callers to capture this.
void MenuNavigationState::after(Clock::Duration delay, std::function<void()> work) {
    const Clock::TimerId id = clock_.scheduleAfter(
        delay, [alive = alive_.weak(), main = mainExecutor_.ref(), work = std::move(work)] {
            main.post([alive, work] {
                if (alive) {
                    work();
                }
            });
        });
    timers_.push_back(id);
}

// ---- text and symbols ----

namespace {

constexpr double kRowRadius = 6;

QColor white(double opacity) {
    QColor color(Qt::white);
    color.setAlphaF(float(opacity));
    return color;
}

// One line, cut at its tail when it does not fit.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // A width of 0 lets the layout make the label narrower than its text; QLabel's own minimum
    // would hold the row open.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        // Shortened at each paint to suit the current width, while text() keeps the full string.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
};

} // namespace

QFont menuFont(const QWidget* widget, int pixelSize, QFont::Weight weight) {
    QFont font = widget ? widget->font() : QFont();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QLabel* menuText(const QString& text, int pixelSize, double opacity, QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setFont(menuFont(parent, pixelSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, white(opacity));
    label->setPalette(palette);
    // Ignored makes the label take whatever width the layout gives, so a long title cannot widen
    // its row.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A slot width of 0 means as wide as the symbol. A 12-pixel symbol at Medium weight is drawn 13 by
// 13, and in a slot of 14 its label is 14 by 13. When the icon is missing, the label keeps its
// size, so the text beside it does not shift.
QLabel* menuSymbol(const std::string& symbol, int pixelSize, double opacity, int slotWidth, QWidget* parent,
                   QFont::Weight weight) {
    auto* label = new QLabel(parent);
    // A heavier weight draws the symbol a little larger, as a bolder glyph would take more room.
    const int side = weight >= QFont::Medium ? pixelSize + 1 : pixelSize;
    const QIcon icon = IconProvider::icon(symbol);
    if (!icon.isNull()) {
        label->setPixmap(IconProvider::tinted(icon, QSize(side, side), white(opacity)));
    }
    label->setAlignment(Qt::AlignCenter);
    label->setFixedSize(slotWidth > 0 ? slotWidth : side, side);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setObjectName(QString::fromStdString(symbol));
    return label;
}

// ---- rows ----

MenuRow::MenuRow(std::int64_t index, std::function<void()> action, PanelMenuManager* manager, QWidget* parent)
    : QWidget(parent), index_(index), action_(std::move(action)),
      manager_(manager ? *manager : PanelMenuManager::shared()) {
    setAttribute(Qt::WA_Hover);
    // Tab focus too: the keyboard, not only the pointer, brings the focus to a row.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    NotificationCenter& center = manager_.notificationCenter();
    // The notification reaches the rows alike, and each compares the index with its own, so the
    // row selected before clears itself. One without a readable index changes nothing.
    observers_.push_back(
        center.addObserver(MenuNotification::selectionChanged, [this](const Notification& n) {
            if (const auto selected = menuRowIndex(n)) {
                setKeyboardSelected(*selected == index_);
            }
        }));
    observers_.push_back(
        center.addObserver(MenuNotification::forceReregistration, [this](const Notification&) {
            if (isVisible()) {
                registerAction();
            }
        }));
}

MenuRow::~MenuRow() {
    observers_.clear();
}

// The registered function holds this row's address, so hideEvent() has to take it back.
void MenuRow::registerAction() {
    manager_.registerItem(index_, [this] { trigger(); });
}

void MenuRow::trigger() {
    // A copy: the action may close the panel, which frees this row later.
    auto action = action_;
    if (action) {
        action();
    }
}

void MenuRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    registerAction();
}

void MenuRow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    manager_.unregisterItem(index_);
}

void MenuRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovered(true);
}

void MenuRow::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovered(false);
}

// A repeated state returns early, or it would start the fade over. The animation is created at the
// first hover.
void MenuRow::setHovered(bool hovered) {
    if (hovered == hovered_) {
        return;
    }
    hovered_ = hovered;
    if (!hoverFade_) {
        hoverFade_ = std::make_unique<MenuAnimation>(manager_.animationClock(), manager_.animationExecutor());
    }
    // From wherever the fill is now, so a quick in-and-out does not jump.
    const double from = hoverLevel_;
    const double to = hovered ? 1.0 : 0.0;
    // Leaving at a level of 0.4 fades from 0.4 to 0 and stands at 0.2 at half progress, over the
    // same duration as a full fade.
    hoverFade_->start(kHoverFadeDuration, [this, from, to](double progress) {
        hoverLevel_ = from + (to - from) * progress;
        update();
    });
}

void MenuRow::setKeyboardSelected(bool selected) {
    if (selected != keyboardSelected_) {
        keyboardSelected_ = selected;
        update();
    }
    // The focus goes with the keyboard selection, to the selected row the user can see (a row of the page
    // slid out of view may carry the same index).
    if (selected && !hasFocus() && isVisible() && !visibleRegion().isEmpty()) {
        // Leads straight into focusInEvent(), which is why keyboardSelected_ is set before this
        // call.
        setFocus(Qt::TabFocusReason);
    }
}

void MenuRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void MenuRow::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs the left button pressed and released inside the row; dragging off before the
    // release cancels it.
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click) {
        trigger();
    }
}

void MenuRow::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Focus and selection set each other, and this check ends the circle: a row that got the focus
    // because it was selected does not select itself again. Focus from Tab or another source still
    // moves the manager's selection here.
    if (!keyboardSelected_ || manager_.selectedIndex() != index_) {
        manager_.selectItem(index_);
    }
}

void MenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1-pixel outline within whole pixels, so it stays sharp and
    // is not cut off at the row's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRowRadius, kRowRadius);
    if (hoverLevel_ > 0) {
        painter.fillPath(path, white(hoverOpacity()));
    }
    if (keyboardSelected_) {
        painter.setPen(QPen(white(0.3), 1));
        painter.drawPath(path);
    }
}

MenuListItem::MenuListItem(Content content, std::function<void()> action, std::int64_t index,
                           PanelMenuManager* manager, QWidget* parent)
    : MenuRow(index, std::move(action), manager, parent), content_(std::move(content)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    if (content_.icon) {
        row->addWidget(menuSymbol(*content_.icon, 15, 0.8, 20, this));
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(menuText(QString::fromStdString(content_.title), 14, 1.0, this));
    if (content_.subtitle) {
        texts->addWidget(menuText(QString::fromStdString(*content_.subtitle), 12, 0.6, this));
    }
    row->addLayout(texts, 1);
    checkmark_ = menuSymbol("checkmark", 12, 1.0, 14, this, QFont::Medium);
    // Kept in the layout when not shown, so every row's title has the same room.
    auto policy = checkmark_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    checkmark_->setSizePolicy(policy);
    checkmark_->setVisible(content_.isSelected);
    row->addWidget(checkmark_);
    setAccessibleName(QString::fromStdString(content_.title));
    setAccessibleDescription(content_.isSelected ? QStringLiteral("Currently selected") : QString());
}

bool MenuListItem::showsCheckmark() const {
    // Asks isHidden() because isVisible() would also be false while the page or panel around the
    // item is not shown.
    return !checkmark_->isHidden();
}

MenuNavigationHeader::MenuNavigationHeader(std::function<void()> onBack, PanelMenuManager* manager,
                                           QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->setSpacing(0);
    // Index 0 is also the index goBack() selects once the previous page is back.
    row_ = new MenuRow(0, std::move(onBack), manager, this);
    auto* content = new QHBoxLayout(row_);
    content->setContentsMargins(8, 6, 8, 6);
    content->setSpacing(4);
    content->addWidget(menuSymbol("chevron.left", 12, 0.8, 0, row_, QFont::Medium));
    auto* back = menuText(QStringLiteral("Back"), 13, 0.8, row_);
    // Replaces the Ignored policy from menuText(): beside the stretch that follows, the label
    // would otherwise be squeezed to no width.
    back->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    content->addWidget(back);
    content->addStretch(1);
    row_->setAccessibleName(QStringLiteral("Back"));
    outer->addWidget(row_);
}

} // namespace qv
