#pragma once

// The teleprompter panel's two bars: the controls bar at the top (transport, speed, text size, read time,
// options menu, help and close) and the section bar at the bottom (the current section, previous and next).
// Every control reads or changes the shared model; the bars keep no state of their own but each button's
// hover flag.

#include "platform/base/ObserverToken.h"
#include "widget/teleprompter/TeleprompterModel.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QToolButton;

namespace qv {

class ClickThroughBackdrop;

/// A small icon button of the bars: `prominent` ones are filled with the accent colour, the others show a
/// faint plate while the pointer is over them. A disabled button is dimmed to 35 % and ignores clicks.
class BarButton final : public QAbstractButton {
public:
    BarButton(std::string symbol, const QString& help, bool prominent, std::function<void()> action,
              QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    void setSymbol(std::string symbol);
    QString help() const { return toolTip(); }
    void setHelp(const QString& help) { setToolTip(help); }
    bool prominent() const { return prominent_; }
    bool hovered() const { return hovered_; }
    /// The opacity the button is drawn with.
    double opacity() const { return isEnabled() ? 1.0 : 0.35; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string symbol_;
    bool prominent_;
    bool hovered_ = false;
};

/// A thin upright line between groups of controls.
class BarDivider final : public QWidget {
public:
    explicit BarDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The read time as minutes and seconds ("2:05"): `seconds` rounded to whole seconds (halves away from zero);
/// minutes are never wrapped into hours.
QString formatReadTime(double seconds);

/// A section title as the section bar shows it: 19 characters or more become their first 17, trimmed of
/// blanks, followed by "…"; shorter titles stay whole. Characters are the ones a reader sees.
QString shortenedSectionTitle(const QString& title);

/// The controls bar. It shows the first of three arrangements that fits its width: one row with the read
/// time, one row without it, and two rows (also when even two rows do not fit).
class TeleprompterControlsBar final : public QWidget {
public:
    enum class Arrangement { wide, wideWithoutReadTime, twoRows };

    /// `onClose` is the close button's action. The model must outlive the bar.
    TeleprompterControlsBar(TeleprompterModel& model, std::function<void()> onClose,
                            QWidget* parent = nullptr);
    ~TeleprompterControlsBar() override;

    Arrangement arrangement() const { return arrangement_; }
    /// The arrangement a width of `width` points gets.
    Arrangement arrangementFor(int width) const;

    BarButton* playPauseButton() const { return playPause_; }
    BarButton* restartButton() const { return restart_; }
    BarButton* slowerButton() const { return slower_; }
    BarButton* fasterButton() const { return faster_; }
    BarButton* smallerButton() const { return smaller_; }
    BarButton* largerButton() const { return larger_; }
    BarButton* helpButton() const { return help_; }
    BarButton* closeButton() const { return close_; }
    QLabel* speedValue() const { return speedValue_; }
    QWidget* speedReadout() const { return speedReadout_; }
    /// The read-time label; hidden without a script or while help shows.
    QLabel* readTime() const { return readTime_; }
    QToolButton* optionsButton() const { return options_; }
    QMenu* optionsMenu() const { return menu_; }
    /// The options menu's item named `text` (a choice, a toggle or "Clear script").
    QAction* optionsAction(const QString& text) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The options button and its menu: scrolling mode, alignment, the toggles, "Clear script".
    void buildOptionsMenu();
    void refresh();
    void layOut();
    int rowWidth(const std::vector<QWidget*>& items) const;

    TeleprompterModel& model_;
    std::function<void()> onClose_;
    BarButton* playPause_;
    BarButton* restart_;
    BarDivider* transportDivider_;
    BarButton* slower_;
    QWidget* speedReadout_;
    QLabel* speedValue_;
    BarButton* faster_;
    BarDivider* speedDivider_;
    BarButton* smaller_;
    BarButton* larger_;
    QLabel* readTime_;
    QToolButton* options_;
    ClickThroughBackdrop* optionsBackdrop_;
    QMenu* menu_;
    BarButton* help_;
    BarButton* close_;
    std::vector<QAction*> modeActions_;
    std::vector<QAction*> alignmentActions_;
    QAction* autoStart_;
    QAction* pauseAtSections_;
    QAction* lightTheme_;
    QAction* clearScript_;
    Arrangement arrangement_ = Arrangement::wide;
    std::vector<ObserverToken> tokens_;
};

/// The current section's position and title ("2/5 Intro"), the title shortened; its tooltip names the whole
/// title.
class SectionIndicator final : public QWidget {
public:
    explicit SectionIndicator(QWidget* parent = nullptr);

    /// `index` is 0-based.
    void set(int index, int count, const std::optional<QString>& title);
    QString positionText() const { return position_->text(); }
    /// The title as shown, or nothing when there is none.
    std::optional<QString> shownTitle() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    QLabel* position_;
    QLabel* title_;
};

/// The section bar: where playback is among the sections, and previous / next section.
class TeleprompterSectionBar final : public QWidget {
public:
    explicit TeleprompterSectionBar(TeleprompterModel& model, QWidget* parent = nullptr);
    ~TeleprompterSectionBar() override;

    SectionIndicator* indicator() const { return indicator_; }
    BarButton* previousButton() const { return previous_; }
    BarButton* nextButton() const { return next_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void readSections();
    void refresh();

    TeleprompterModel& model_;
    std::vector<std::optional<QString>> titles_;
    SectionIndicator* indicator_;
    BarButton* previous_;
    BarButton* next_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
