#pragma once

// The outer shell the three settings pages share: a scroll view over a leading-aligned column of group
// headings and row cards, and the switch control of their rows.

#include "settings/UserSettings.h"

#include <string>
#include <vector>

#include <QAbstractButton>
#include <QScrollArea>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace qv {

/// An on/off switch drawn as a pill with a knob; checkable, no label.
class SwitchToggle final : public QAbstractButton {
public:
    explicit SwitchToggle(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A switch showing `setting` and writing it when flipped; the observation token goes into `tokens`.
SwitchToggle* boundSwitch(Setting<bool>& setting, std::vector<ObserverToken>& tokens);

/// One row of a page: the symbol, a text column (title, optional second line), a flexible space and the
/// control, on a card of at least 55 points, 20 points of side insets, rounded 8 points, white at 5 %.
class RowCard final : public QWidget {
public:
    RowCard(const std::string& symbol, int symbolSize, const std::string& title, QWidget* control,
            QWidget* parent = nullptr);
    /// Sets (or, empty, removes) the second line under the title.
    void setSecondLine(const QString& text);
    QLabel* secondLine() const { return secondLine_; }
    /// Puts `widget` after the text column, `gap` points from it, before the flexible space.
    void addAfterText(QWidget* widget, int gap);
    /// Adds `gap` points between the symbol and the text column.
    void setTitleIndent(int gap);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* row_;
    QVBoxLayout* column_;
    QLabel* secondLine_;
    int afterTextIndex_;
};

/// The scrolling page: add headings, gaps and rows in display order. Main thread.
class SettingsPage : public QScrollArea {
public:
    explicit SettingsPage(QWidget* parent = nullptr);
    /// Asks for more than any window offers: the tab container centres a page at its preferred size, and a
    /// page fills the room it is given.
    QSize sizeHint() const override { return {4096, 4096}; }

    void addHeading(const std::string& text);
    void addGap(int height = 40);
    RowCard* addRow(const std::string& symbol, int symbolSize, const std::string& title, QWidget* control);
    /// Ends the column (the rest of the height stays empty).
    void finish();

private:
    QVBoxLayout* column_;
};

} // namespace qv
