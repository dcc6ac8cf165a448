#pragma once

#include <string>
#include <vector>

#include <QColor>
#include <QWidget>

class QStackedWidget;

namespace qv {

/// The tabbed container of the program's own windows: a bar of icon-and-title items, centred as a group
/// across the top, over the selected tab's page. A new view shows the first tab. Main thread.
class CustomTabView final : public QWidget {
public:
    struct Tab {
        std::string title;
        std::string symbolName; // looked up with IconProvider
        QWidget* page = nullptr;
    };

    /// `tabs` must hold at least one tab; the view takes ownership of the pages.
    explicit CustomTabView(std::vector<Tab> tabs, QWidget* parent = nullptr);

    int selection() const { return selection_; }
    int indexHovered() const { return indexHovered_; }
    int count() const { return static_cast<int>(titles_.size()); }
    /// The item widget of tab `index` (for tests and accessibility).
    QWidget* item(int index) const;
    QWidget* currentPage() const;
    QWidget* tabBar() const { return bar_; }

    /// The colour of item `index`'s symbol and title: "TabImage" of the application's catalogue, full for the
    /// selected item and at 0.4 opacity for the others.
    QColor itemForeground(int index) const;
    /// Whether item `index` is drawn on its gray plate (selected or hovered).
    bool itemHasPlate(int index) const;

private:
    friend class TabItem;
    void select(int index);
    void setHovered(int index);

    std::vector<std::string> titles_;
    std::vector<std::string> icons_;
    std::vector<QWidget*> items_;
    std::vector<QWidget*> pageWidgets_;
    QWidget* bar_;
    QStackedWidget* pages_;
    int selection_ = 0;
    int indexHovered_ = -1;
};

} // namespace qv
