/*
 * Builds the panel's content from the teleprompter model and keeps it in step as observed values
 * change. The view's refresh swaps the script area between help sheet and scroller, feeds the
 * progress bar, and adds or removes the section bar. The scroller reports its height to the model,
 * and its overlay reads marker position and pill text back at paint time, so a repaint is enough
 * to bring it up to date. Hold message, section marks and corner resizing are plain functions that
 * need no widget.
 */
#include "widget/teleprompter/panel/TeleprompterView.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/Palette.h"
#include "platform/desktop/KeyCombinationText.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "widget/teleprompter/TeleprompterModel.h"
#include "widget/teleprompter/views/TeleprompterBars.h"
#include "widget/teleprompter/views/TeleprompterHelpView.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/teleprompter/views/TeleprompterScriptView.h"

#include <QCursor>
#include <QFont>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr int kCornerRadius = 16;
constexpr int kProgressHeight = 3;
constexpr int kGripSize = 22;
constexpr int kGripPadding = 3;

} // namespace

// The title is used when the index lies within the titles and that entry is set; otherwise the
// numbered form stands in. The index counts from zero and is shown plus one: index 1 of three
// untitled sections, with the combination Ctrl+P, gives "Section 2 of 3 · press play or Ctrl+P to
// continue".
QString teleprompterHoldMessage(const TeleprompterModel& model,
                                const std::optional<QString>& playPauseCombination) {
    const int index = model.currentSectionIndex();
    const auto count = static_cast<int>(model.sectionStarts().size());
    const auto titles = model.sectionTitles();
    QString message;
    if (index >= 0 && index < static_cast<int>(titles.size()) && titles[static_cast<std::size_t>(index)]) {
        message = *titles[static_cast<std::size_t>(index)] +
                  QStringLiteral(" (%1 of %2)").arg(index + 1).arg(count);
    } else {
        message = QStringLiteral("Section %1 of %2").arg(index + 1).arg(count);
    }
    message += QStringLiteral(" \u00B7 press play");
    if (playPauseCombination) {
        message += QStringLiteral(" or ") + *playPauseCombination;
    }
    message += QStringLiteral(" to continue");
    return message;
}

// Sections without an offset yet are skipped, so the result can be shorter than the section list
// and a position in it is not a section index. With a height of 800, offsets of 0, 200 and 900
// give 0, 0.25 and 1.
std::vector<double> teleprompterSectionMarks(const TeleprompterModel& model) {
    const double height = model.contentTextHeight.get();
    std::vector<double> marks;
    for (const auto& offset : model.sectionStartOffsets()) {
        if (!offset) {
            continue;
        }
        marks.push_back(height > 0 ? std::clamp(*offset / height, 0.0, 1.0) : 0.0);
    }
    return marks;
}

QRect resizedFromBottomLeft(QRect start, QPoint drag, QSize minimum) {
    // Screen coordinates grow downwards: dragging the corner down makes the window taller.
    const int width = std::max(minimum.width(), start.width() - drag.x());
    const int height = std::max(minimum.height(), start.height() + drag.y());
    // The left edge follows from the clamped width, so at the minimum it stops instead of pushing
    // the right edge. A 600 wide window at x 100 has its right edge at 700; dragged 300 to the
    // right with a minimum of 380, it ends at x 320, still reaching 700. QRect::right() would give
    // one less than x plus width.
    const int right = start.x() + start.width();
    return QRect(right - width, start.y(), width, height);
}

// ---- Progress bar ----

TeleprompterProgressBar::TeleprompterProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kProgressHeight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Progress is clamped here, but the marks are taken as given: callers pass fractions from 0 to 1,
// as teleprompterSectionMarks returns them.
void TeleprompterProgressBar::setState(double progress, std::vector<double> sectionMarks, bool visible) {
    progress_ = std::clamp(progress, 0.0, 1.0);
    sectionMarks_ = std::move(sectionMarks);
    visible_ = visible;
    update();
}

void TeleprompterProgressBar::paintEvent(QPaintEvent*) {
    if (!visible_) {
        return;
    }
    QPainter painter(this);
    const double w = width();
    painter.fillRect(QRectF(0, 0, w, height()), TeleprompterLook::primary(palette(), 0.08));
    painter.fillRect(QRectF(0, 0, w * progress_, height()), Palette::customRed());
    // Ticks come after the fill so they stay visible on the part already read. Each is 2 wide and
    // centred on its mark: at a width of 620, a mark of 0.25 covers 154 to 156.
    for (double mark : sectionMarks_) {
        painter.fillRect(QRectF(w * mark - 1, 0, 2, height()), TeleprompterLook::primary(palette(), 0.5));
    }
}

// ---- Resize grip ----

TeleprompterResizeGrip::TeleprompterResizeGrip(QWidget* parent) : QWidget(parent) {
    setFixedSize(kGripSize, kGripSize);
    setCursor(Qt::SizeBDiagCursor);
    // A press here resizes; it never moves the window.
    setProperty("mouseDownCanMoveWindow", false);
}

// Keeps the pointer and the window frame as they were at the press. Moves are measured from these
// and not from the previous move, so after dragging past the minimum size and back the corner
// meets the pointer again. Accepting the event keeps it from going on to the parent widgets.
void TeleprompterResizeGrip::mousePressEvent(QMouseEvent* event) {
    if (QWidget* top = window(); top && top->isWindow()) {
        dragStartMouse_ = event->globalPosition().toPoint();
        dragStartFrame_ = top->geometry();
    }
    event->accept();
}

void TeleprompterResizeGrip::mouseMoveEvent(QMouseEvent* event) {
    QWidget* top = window();
    if (!top || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    // Global positions are needed because the grip travels with the window's corner; a local
    // position would change with each resize.
    const QPoint drag = event->globalPosition().toPoint() - dragStartMouse_;
    top->setGeometry(resizedFromBottomLeft(dragStartFrame_, drag, top->minimumSize()));
    event->accept();
}

void TeleprompterResizeGrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(TeleprompterLook::primary(palette(), 0.35), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Measured from the bottom-left corner.
    const double bottom = height();
    painter.drawLine(QPointF(3, bottom - 4), QPointF(4, bottom - 3));
    painter.drawLine(QPointF(3, bottom - 9), QPointF(9, bottom - 3));
    painter.drawLine(QPointF(3, bottom - 14), QPointF(14, bottom - 3));
}

// ---- Scroller ----

namespace {

/// Draws the reading-line marker and the status pill over the script; never takes a click.
class ScrollerOverlay final : public QWidget {
public:
    // The scroller is both the Qt parent and the source of what is painted, so it outlives the
    // overlay and the plain pointer stays valid.
    explicit ScrollerOverlay(TeleprompterScroller* scroller) : QWidget(scroller), scroller_(scroller) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor red = Palette::customRed();
        red.setAlphaF(0.9f);
        const int y = scroller_->markerY();
        QPainterPath triangle;
        triangle.moveTo(8, y);
        triangle.lineTo(8 + 9, y + 6);
        triangle.lineTo(8, y + 12);
        triangle.closeSubpath();
        painter.fillPath(triangle, red);

        const QString pill = scroller_->pillText();
        // The marker above is already drawn at this point; without a text, just the pill is left
        // out.
        if (pill.isEmpty()) {
            return;
        }
        QFont font = painter.font();
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        const QFontMetrics metrics(font);
        const int textWidth = metrics.horizontalAdvance(pill);
        const int pillWidth = textWidth + 20;
        const int pillHeight = metrics.height() + 10;
        // The pill is centred across, with its top 34 above the bottom edge. A text 180 wide makes
        // a pill of 200, which starts at x 210 in an overlay 620 wide.
        const QRect box((width() - pillWidth) / 2, height() - 34, pillWidth, pillHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TeleprompterLook::primary(palette(), 0.08));
        painter.drawRoundedRect(box, pillHeight / 2.0, pillHeight / 2.0);
        painter.setPen(TeleprompterLook::primary(palette(), 0.6));
        painter.drawText(box, Qt::AlignCenter, pill);
    }

private:
    TeleprompterScroller* scroller_;
};

} // namespace

TeleprompterScroller::TeleprompterScroller(TeleprompterModel& model, QWidget* scriptView,
                                           ShortcutRegistry& shortcuts, QWidget* parent)
    : QWidget(parent), model_(model), scriptView_(scriptView), shortcuts_(shortcuts) {
    // Reparenting hands the script view to Qt's ownership, so it is deleted along with the
    // scroller. The overlay is created afterwards to stack above it.
    scriptView_->setParent(this);
    overlay_ = new ScrollerOverlay(this);
    auto changed = [this](const auto&) {
        refresh();
    };
    // The first two values decide the pill's text, the other two the marker's position.
    tokens_.push_back(model_.reachedEnd.observe(changed));
    tokens_.push_back(model_.pausedAtSectionStart.observe(changed));
    tokens_.push_back(model_.viewportHeight.observe(changed));
    tokens_.push_back(model_.fontSize.observe(changed));
}

// Reaching the end wins over a hold at a section start. The combination is looked up at each call,
// so a reassigned shortcut appears with the next repaint.
QString TeleprompterScroller::pillText() const {
    if (model_.reachedEnd.get()) {
        return QStringLiteral("End of script");
    }
    if (!model_.pausedAtSectionStart.get()) {
        return {};
    }
    std::optional<QString> combination;
    if (auto keys = shortcuts_.combination(QuorviaShortcuts::teleprompterPlayPause())) {
        combination = QString::fromStdString(displayString(*keys));
    }
    return teleprompterHoldMessage(model_, combination);
}

// Centres the 12 high triangle on the text line that starts at the reading line: half a line down,
// then 6 back up. A reading line at 100 and a line height of 40 give 100 + 20 - 6 = 114.
int TeleprompterScroller::markerY() const {
    const double y = std::round(TeleprompterModel::kReadingLineFraction * model_.viewportHeight.get()) +
                     0.5 * TeleprompterModel::kLineHeightFactor * model_.layoutFontSize() - 6;
    return static_cast<int>(std::lround(y));
}

void TeleprompterScroller::resizeEvent(QResizeEvent*) {
    scriptView_->setGeometry(rect());
    overlay_->setGeometry(rect());
    overlay_->raise();
    const double h = height();
    // A resize that changes just the width leaves the model alone, so its observers are not called
    // for nothing.
    if (model_.viewportHeight.get() != h) {
        model_.viewportHeight.set(h);
    }
}

// Nothing to paint here: the script view and the overlay both cover the whole area.
void TeleprompterScroller::paintEvent(QPaintEvent*) {}

void TeleprompterScroller::refresh() {
    overlay_->update();
}

// ---- View ----

TeleprompterView::TeleprompterView(TeleprompterModel& model, std::function<void()> onClose,
                                   ShortcutRegistry& shortcuts, QWidget* parent)
    : QWidget(parent), model_(model), shortcuts_(shortcuts) {
    // paintEvent draws the panel's background itself, which leaves the area outside the rounded
    // corners unpainted.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    auto* controlsHolder = new QWidget;
    auto* controlsLayout = new QHBoxLayout(controlsHolder);
    controlsLayout->setContentsMargins(10, 8, 10, 6);
    controlsLayout->addWidget(new TeleprompterControlsBar(model_, std::move(onClose)));
    layout_->addWidget(controlsHolder);

    scriptArea_ = new QWidget;
    scriptStack_ = new QStackedLayout(scriptArea_);
    // The stretch of 1 gives the script area the height that the bars leave over.
    layout_->addWidget(scriptArea_, 1);

    progressBar_ = new TeleprompterProgressBar;
    layout_->addWidget(progressBar_);

    // The grip lies outside the layout, over the other children; resizeEvent places it.
    grip_ = new TeleprompterResizeGrip(this);

    auto changed = [this](const auto&) {
        refresh();
    };
    tokens_.push_back(model_.isShowingHelp.observe(changed));
    tokens_.push_back(model_.script.observe(changed));
    tokens_.push_back(model_.offset.observe(changed));
    tokens_.push_back(model_.contentTextHeight.observe(changed));
    tokens_.push_back(model_.paragraphFrames.observe(changed));
    tokens_.push_back(model_.lightTheme.observe([this](const bool&) { applyAppearance(); }));

    // The stack, the progress bar and the grip must exist by now, since refresh uses them without
    // checking.
    applyAppearance();
    refresh();
}

// Runs on each change of the scroll offset, so children are created or dropped just when the state
// they stand for has changed.
void TeleprompterView::refresh() {
    const bool help = model_.isShowingHelp.get();
    // The script area holds either the help sheet or the scroller; the one not shown is removed.
    if (help && !help_) {
        if (scroller_) {
            // Deletion is deferred because the model change that led here may come from an event
            // handler still running inside the widget being removed. Clearing the pointer lets a
            // later refresh build a new one.
            scroller_->deleteLater();
            scriptStack_->removeWidget(scroller_);
            scroller_ = nullptr;
        }
        help_ = new TeleprompterHelpView(model_, shortcuts_);
        scriptStack_->addWidget(help_);
        scriptStack_->setCurrentWidget(help_);
    } else if (!help && !scroller_) {
        if (help_) {
            help_->deleteLater();
            scriptStack_->removeWidget(help_);
            help_ = nullptr;
        }
        scroller_ = new TeleprompterScroller(model_, new TeleprompterScriptView(model_), shortcuts_);
        scriptStack_->addWidget(scroller_);
        scriptStack_->setCurrentWidget(scroller_);
    }

    progressBar_->setState(model_.progress(), teleprompterSectionMarks(model_), model_.hasScript() && !help);

    const bool wantsSectionBar = model_.sectionStarts().size() >= 2 && !help;
    if (wantsSectionBar && !sectionBar_) {
        sectionBar_ = new TeleprompterSectionBar(model_);
        layout_->addWidget(sectionBar_);
    } else if (!wantsSectionBar && sectionBar_) {
        layout_->removeWidget(sectionBar_);
        sectionBar_->deleteLater();
        sectionBar_ = nullptr;
    }
    // Children added above stack over older ones, so the grip is raised again to stay within reach
    // of the mouse.
    grip_->raise();
}

void TeleprompterView::applyAppearance() {
    light_ = model_.lightTheme.get();
    setPalette(TeleprompterLook::panelPalette(light_));
    // The window the view sits in takes the appearance on the next turn, once the view has been placed in it.
    QPointer<TeleprompterView> self = this;
    QTimer::singleShot(0, this, [self] {
        // A view without a parent is its own window and already has the palette. Reading light_
        // when the timer fires means the latest theme wins after two quick changes.
        if (self && self->window() != self.data()) {
            self->window()->setPalette(TeleprompterLook::panelPalette(self->light_));
        }
    });
    update();
}

void TeleprompterView::resizeEvent(QResizeEvent*) {
    // In a view 383 high the grip's top lies at 383 - 22 - 3 = 358.
    grip_->move(kGripPadding, height() - kGripSize - kGripPadding);
    grip_->raise();
}

void TeleprompterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset keeps the 1 wide border within the widget, aligned to whole pixels.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPalette look = TeleprompterLook::panelPalette(light_);
    painter.setPen(QPen(TeleprompterLook::primary(look, 0.12), 1));
    painter.setBrush(look.color(QPalette::Window));
    painter.drawRoundedRect(bounds, kCornerRadius, kCornerRadius);
}

} // namespace qv
