#pragma once

// A menu's content is a small stack of pages: the main page and the sub-pages reached from it and left with a
// Back row. The page model, its navigation state, and the rows every page is built from: each row answers
// the pointer (hover fill) and the keyboard (it registers its action with the panel menu manager under its
// row index and shows an outline while keyboard-selected).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "widget/menus/MenuAnimation.h"

class QLabel;

namespace qv {

class PanelMenuManager;

struct MenuPage {
    enum class Kind { custom, main, workspaceList, resolutionList, duringRecording };
    MenuPage() = default;
    MenuPage(Kind pageKind, std::string pageName = {}) : kind(pageKind), name(std::move(pageName)) {}

    Kind kind = Kind::main;
    /// The name of a custom page.
    std::string name;

    static MenuPage custom(std::string name) { return {Kind::custom, std::move(name)}; }
    friend bool operator==(const MenuPage& a, const MenuPage& b) {
        return a.kind == b.kind && (a.kind != Kind::custom || a.name == b.name);
    }
};

/// The page a menu shows and the pages to go back to. Main thread.
class MenuNavigationState {
public:
    /// The Back move re-registers the rows on screen this long after it.
    static constexpr Clock::Duration kReregistrationDelay = std::chrono::milliseconds(300);
    /// ...and selects row 0 this long after that.
    static constexpr Clock::Duration kReselectionDelay = std::chrono::milliseconds(100);
    /// How long the menu takes to slide to the page a move forward or back shows.
    static constexpr Clock::Duration kSlideDuration = std::chrono::milliseconds(250);

    /// Null collaborators: the shared manager, the main executor, Clock::current().
    explicit MenuNavigationState(PanelMenuManager* manager = nullptr, Executor* mainExecutor = nullptr,
                                 Clock* clock = nullptr);
    ~MenuNavigationState();
    MenuNavigationState(const MenuNavigationState&) = delete;
    MenuNavigationState& operator=(const MenuNavigationState&) = delete;

    Observable<MenuPage> currentPage{MenuPage{}};
    /// Last = most recent.
    Observable<std::vector<MenuPage>> navigationStack;

    /// Pushes the current page, clears the manager's rows, shows `page` (also when it is the current one).
    void navigate(MenuPage page);
    /// Back to the most recent page, when there is one (else nothing at all); the rows that stayed on screen
    /// register again after kReregistrationDelay, and row 0 is selected kReselectionDelay later.
    void goBack();
    /// The main page, empty stack; the manager is left alone.
    void reset();
    /// How the latest page change is to be shown: eased over this long, or at once (none).
    std::optional<Clock::Duration> pageTransition() const { return transition_; }

private:
    void after(Clock::Duration delay, std::function<void()> work);

    PanelMenuManager& manager_;
    Executor& mainExecutor_;
    Clock& clock_;
    std::optional<Clock::Duration> transition_;
    std::vector<Clock::TimerId> timers_;
    WeakToken alive_;
};

/// A row of a menu: a button with the hover fill, reachable from the keyboard under `index` (see above).
/// Subclasses lay out its content. A click (press and release inside) runs the action.
class MenuRow : public QWidget {
public:
    MenuRow(std::int64_t index, std::function<void()> action, PanelMenuManager* manager = nullptr,
            QWidget* parent = nullptr);
    ~MenuRow() override;

    /// How long the hover fill takes to fade in or out.
    static constexpr Clock::Duration kHoverFadeDuration = std::chrono::milliseconds(150);
    /// The hover fill's opacity once faded in.
    static constexpr double kHoverOpacity = 0.15;

    std::int64_t index() const { return index_; }
    bool isKeyboardSelected() const { return keyboardSelected_; }
    bool isHovered() const { return hovered_; }
    /// The hover fill's opacity now (it fades towards kHoverOpacity or 0).
    double hoverOpacity() const { return kHoverOpacity * hoverLevel_; }
    /// Runs the row's action, as a click or Return does.
    void trigger();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void registerAction();
    void setHovered(bool hovered);
    void setKeyboardSelected(bool selected);

    std::int64_t index_;
    std::function<void()> action_;
    PanelMenuManager& manager_;
    bool keyboardSelected_ = false;
    bool hovered_ = false;
    double hoverLevel_ = 0; // 0 clear, 1 the full hover fill
    std::unique_ptr<MenuAnimation> hoverFade_;
    bool pressed_ = false;
    std::vector<ObserverToken> observers_;
};

/// The widgets of type T below `root`, in creation order (the menu widgets carry no meta-object of their own,
/// so a cast by meta-object would take every widget for one).
template <class T> std::vector<T*> menuWidgets(const QWidget* root) {
    std::vector<T*> found;
    for (QWidget* child : root->findChildren<QWidget*>()) {
        if (auto* widget = dynamic_cast<T*>(child)) {
            found.push_back(widget);
        }
    }
    return found;
}

/// The text styles of the menus: the system font at a pixel size, in white at an opacity.
QFont menuFont(const QWidget* widget, int pixelSize, QFont::Weight weight = QFont::Normal);
/// A label of one line in white at `opacity`, cut at its tail with an ellipsis when it does not fit.
QLabel* menuText(const QString& text, int pixelSize, double opacity, QWidget* parent);
/// A symbol at `pixelSize` in white at `opacity`, in a slot `slotWidth` wide (0: the symbol's own size).
QLabel* menuSymbol(const std::string& symbol, int pixelSize, double opacity, int slotWidth, QWidget* parent,
                   QFont::Weight weight = QFont::Normal);

/// One item of a page: an optional symbol, the title (one line) and an optional subtitle, and the checkmark
/// of the current choice (its room kept when not shown).
class MenuListItem final : public MenuRow {
public:
    struct Content {
        std::string title;
        std::optional<std::string> subtitle;
        std::optional<std::string> icon;
        bool isSelected = false;
    };
    MenuListItem(Content content, std::function<void()> action, std::int64_t index,
                 PanelMenuManager* manager = nullptr, QWidget* parent = nullptr);

    const Content& content() const { return content_; }
    /// Whether the checkmark shows.
    bool showsCheckmark() const;

private:
    Content content_;
    QLabel* checkmark_ = nullptr;
};

/// The Back row of a sub-page: row 0, running `onBack`; 8 points of room below it. Shows no title.
class MenuNavigationHeader final : public QWidget {
public:
    MenuNavigationHeader(std::function<void()> onBack, PanelMenuManager* manager = nullptr,
                         QWidget* parent = nullptr);
    MenuRow* backRow() const { return row_; }

private:
    MenuRow* row_;
};

} // namespace qv
