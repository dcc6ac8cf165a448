#pragma once

// The teleprompter panel's content: the controls bar, the script area (the script with its reading line, or
// the help sheet), a thin progress bar and, with two or more sections, the section bar.

#include "platform/base/Observable.h"

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QStackedLayout;
class QVBoxLayout;

namespace qv {

class ShortcutRegistry;
class TeleprompterModel;

/// The status pill's text while playback holds at a section start: "<title> (i of n)" or "Section i of n",
/// then " · press play", " or <combination>" when `playPauseCombination` is set, and " to continue".
QString teleprompterHoldMessage(const TeleprompterModel& model,
                                const std::optional<QString>& playPauseCombination);

/// The progress bar's section ticks: each laid-out section start as a fraction of the text's height (all 0
/// while the text has no height).
std::vector<double> teleprompterSectionMarks(const TeleprompterModel& model);

/// The frame of a window being resized from its bottom-left corner by a drag of (dx, dy) from where it began
/// (`start`): the top and right edges stay, the size stops at `minimum`.
QRect resizedFromBottomLeft(QRect start, QPoint drag, QSize minimum);

/// A 3-point strip: the track, the fill up to `progress` and one tick per section mark. Invisible but still
/// 3 points high when not `visible`.
class TeleprompterProgressBar final : public QWidget {
public:
    explicit TeleprompterProgressBar(QWidget* parent = nullptr);
    void setState(double progress, std::vector<double> sectionMarks, bool visible);
    double progress() const { return progress_; }
    const std::vector<double>& sectionMarks() const { return sectionMarks_; }
    bool isShowingBar() const { return visible_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0;
    std::vector<double> sectionMarks_;
    bool visible_ = false;
};

/// The grip in the panel's bottom-left corner: a drag resizes the window keeping its top and right edges.
class TeleprompterResizeGrip final : public QWidget {
public:
    explicit TeleprompterResizeGrip(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPoint dragStartMouse_;
    QRect dragStartFrame_;
};

/// The script area while help is closed: the script, the reading-line marker and the status pill. It tells
/// the model its height.
class TeleprompterScroller final : public QWidget {
public:
    TeleprompterScroller(TeleprompterModel& model, QWidget* scriptView, ShortcutRegistry& shortcuts,
                         QWidget* parent = nullptr);
    /// The pill's text, empty while it is not shown.
    QString pillText() const;
    /// The reading-line marker's top edge.
    int markerY() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    TeleprompterModel& model_;
    QWidget* scriptView_;
    ShortcutRegistry& shortcuts_;
    QWidget* overlay_;
    std::vector<ObserverToken> tokens_;
};

class TeleprompterView final : public QWidget {
public:
    /// `shortcuts` gives the help sheet's combinations and the hold message's play/pause combination.
    TeleprompterView(TeleprompterModel& model, std::function<void()> onClose, ShortcutRegistry& shortcuts,
                     QWidget* parent = nullptr);

    TeleprompterProgressBar* progressBar() const { return progressBar_; }
    /// The scroller while help is closed, else null.
    TeleprompterScroller* scroller() const { return scroller_; }
    QWidget* helpSheet() const { return help_; }
    QWidget* sectionBar() const { return sectionBar_; }
    bool isLight() const { return light_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void applyAppearance();

    TeleprompterModel& model_;
    ShortcutRegistry& shortcuts_;
    QVBoxLayout* layout_;
    QWidget* scriptArea_;
    QStackedLayout* scriptStack_;
    TeleprompterScroller* scroller_ = nullptr;
    QWidget* help_ = nullptr;
    TeleprompterProgressBar* progressBar_;
    QWidget* sectionBar_ = nullptr;
    TeleprompterResizeGrip* grip_;
    bool light_ = false;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
