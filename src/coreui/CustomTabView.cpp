/*
 * Shows a row of tab items above a stack of pages, one page at a time. The view holds the selected
 * and hovered indices; the items keep just their own index, report clicks and hover to the view
 * through select() and setHovered(), and ask it for their look when they paint. Titles, icons,
 * items, pages and stack entries are appended together in the constructor, so one index addresses
 * them all.
 */
#include "coreui/CustomTabView.h"

#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qv {
namespace {

constexpr int kItemWidth = 80;
constexpr int kItemPadding = 15;
constexpr int kItemContentHeight = 30;
constexpr int kIconSize = 22;

// The bar: black at 0.2 behind the items.
class TabBar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // An alpha of 51 out of 255 is the 0.2.
        painter.fillRect(rect(), QColor(0, 0, 0, 51));
    }
};

} // namespace

class TabItem final : public QWidget {
public:
    TabItem(CustomTabView* view, int index) : QWidget(view), view_(view), index_(index) {
        setAttribute(Qt::WA_Hover);
        // The padding is added above and below the content, which makes an item 80 by 60.
        setFixedSize(kItemWidth, kItemContentHeight + 2 * kItemPadding);
        setCursor(Qt::PointingHandCursor);
        // Reads the view's list during construction, so the title must have been appended before
        // the item is created.
        setToolTip(QString::fromStdString(view->titles_[index]));
    }

protected:
    void enterEvent(QEnterEvent*) override { view_->setHovered(index_); }
    // -1 matches no item. Qt sends the leave of the old item before the enter of the next, so
    // moving along the bar ends with the new index.
    void leaveEvent(QEvent*) override { view_->setHovered(-1); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Qt delivers the release to the item where the press began, even if the pointer has moved
        // off; the bounds test lets the user drag away to cancel.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            view_->select(index_);
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The plate sits behind the padded content, centred in the 80-point frame.
        if (view_->itemHasPlate(index_)) {
            QPainterPath plate;
            plate.addRoundedRect(QRectF(rect()), 8, 8);
            painter.fillPath(plate, QColor(128, 128, 128, 51));
        }
        const QColor foreground = view_->itemForeground(index_);
        const QIcon icon = IconProvider::icon(view_->icons_[index_]);
        // With a width of 80 the icon lies at x 29, y 9: it reaches 6 into the padding to leave
        // room for the title. QRect::bottom() is then 30, so the title's rectangle starts at 32
        // and is 19 high, leaving the same 9 below it as above the icon.
        const QRect iconRect((width() - kIconSize) / 2, kItemPadding - 6, kIconSize, kIconSize);
        if (!icon.isNull()) {
            const QPixmap pixmap = IconProvider::tinted(icon, iconRect.size(), foreground);
            painter.drawPixmap(iconRect, pixmap);
        }
        QFont font = painter.font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        painter.setFont(font);
        painter.setPen(foreground);
        painter.drawText(
            QRect(0, iconRect.bottom() + 2, width(), height() - iconRect.bottom() - 2 - kItemPadding + 6),
            Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(view_->titles_[index_]));
    }

private:
    CustomTabView* view_;
    int index_;
};

CustomTabView::CustomTabView(std::vector<Tab> tabs, QWidget* parent)
    : QWidget(parent), bar_(new TabBar(this)), pages_(new QStackedWidget(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(0, 0, 0, 0);
    // This stretch and the one after the loop share the spare width equally, which keeps the items
    // in the middle of the bar.
    row->addStretch(1);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        titles_.push_back(tabs[i].title);
        icons_.push_back(tabs[i].symbolName);
        auto* item = new TabItem(this, static_cast<int>(i));
        // The item is created as a child of the view and then moved under the bar, whose row lays
        // it out; its view_ pointer still leads to the view.
        item->setParent(bar_);
        items_.push_back(item);
        row->addWidget(item);
        // Each page is centred in all the room offered; a page that wants to expand takes it.
        QWidget* page = tabs[i].page ? tabs[i].page : new QWidget;
        auto* holder = new QWidget;
        auto* grid = new QGridLayout(holder);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->addWidget(page, 0, 0, Qt::AlignCenter);
        pages_->addWidget(holder);
        pageWidgets_.push_back(page);
    }
    row->addStretch(1);
    auto* pageFrame = new QWidget(this);
    auto* pageLayout = new QVBoxLayout(pageFrame);
    pageLayout->setContentsMargins(10, 0, 10, 0);
    pageLayout->addWidget(pages_);
    column->addWidget(bar_);
    column->addWidget(pageFrame, 1);
    pages_->setCurrentIndex(0);
}

QWidget* CustomTabView::item(int index) const {
    return items_.at(static_cast<std::size_t>(index));
}

QWidget* CustomTabView::currentPage() const {
    // The stack contains the holders, so the page itself is looked up in pageWidgets_ by the same
    // index.
    return pageWidgets_.at(static_cast<std::size_t>(pages_->currentIndex()));
}

QColor CustomTabView::itemForeground(int index) const {
    QColor color = Palette::appColor("TabImage", palette().color(QPalette::WindowText));
    if (index != selection_) {
        // Dims an unselected tab relative to the colour's own alpha; hover adds a plate but does
        // not brighten the tab.
        color.setAlphaF(color.alphaF() * 0.4);
    }
    return color;
}

bool CustomTabView::itemHasPlate(int index) const {
    return index == selection_ || index == indexHovered_;
}

void CustomTabView::select(int index) {
    if (index == selection_) {
        return;
    }
    selection_ = index;
    pages_->setCurrentIndex(index);
    // Both the item that loses the selection and the one that gains it change their look, so the
    // whole row is repainted instead of tracking the two.
    for (QWidget* item : items_) {
        item->update();
    }
}

void CustomTabView::setHovered(int index) {
    // Skips the repaint of the row when the hovered index has not changed.
    if (index == indexHovered_) {
        return;
    }
    indexHovered_ = index;
    for (QWidget* item : items_) {
        item->update();
    }
}

} // namespace qv
