/*
 * Draws the panels shown during a pick and hands them to the picker behind window handles. The
 * factory class near the end builds a panel, puts it at its window level and wraps it in a
 * PanelPickerWindow, which closes and deletes it. Both panels observe the shared model: a change
 * runs refresh(), which rebuilds the window mask and schedules a repaint. Masking, painting and
 * hit testing work out their rectangles from the model through the same helper functions and keep
 * no cached layout, so a change to a helper reaches them together. Where no compositing manager
 * runs, the mask decides which pixels exist at all, so whatever is painted must also be in it.
 */
#include "widget/selection/SelectionOverlays.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "core/foundation/NetworkMonitor.h"
#include "core/foundation/QuorviaLogger.h"
#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"
#include "platform/ui/WindowLayer.h"
#include "widget/selection/CursorManager.h"
#include "widget/selection/SelectOverlayHints.h"

namespace qv {
namespace {

// Used twice by layoutHints: as the distance of the column from the top of the panel and from its
// right edge.
constexpr int kHintMargin = 65;
constexpr int kRowSpacing = 8;
constexpr int kBorderWidth = 4;
const char* const kDrawHint = "Drag & Draw anywhere to begin";
const char* const kUsePreviousArea = "Use previously drawn area";
const char* const kRecordArea = "Record Area";

// Position and size are rounded apart, so the far edge can land a pixel away from its own rounded
// value: x 10.4 with width 20.4 gives 10 and 20, an edge at 30, although 30.8 would round to 31.
QRect toQRect(const Rect& rect) {
    return QRect(int(std::lround(rect.origin.x)), int(std::lround(rect.origin.y)),
                 int(std::lround(rect.size.width)), int(std::lround(rect.size.height)));
}

QFont pixelFont(const QWidget* widget, double size) {
    QFont font = widget->font();
    // Qt refuses a pixel size of zero or less. The count's size is derived from a width that can
    // be 0, so the size is held at 1 or more.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

// Observes every property of the model a view draws from, and redraws on any change.
template <class... T>
void watch(std::vector<ObserverToken>& tokens, std::function<void()> refresh, Observable<T>&... properties) {
    (tokens.push_back(properties.observe([refresh](const T&) { refresh(); })), ...);
}

// Both panels register through here. The tokens go into the caller's vector, which has to live as
// long as the redraws are wanted.
void watchAll(std::vector<ObserverToken>& tokens, RecordingSelectViewModel& m,
              std::function<void()> refresh) {
    // A property that painting or layout reads has to be in this list, otherwise its change leaves
    // the old picture and the old mask standing.
    watch(tokens, refresh, m.isRetina, m.isApp, m.appIcon, m.displayName, m.displaySize, m.displayId,
          m.hasSelectedApp, m.hasSelectedDisplay, m.countingIn, m.timeRemaining, m.hasCamera, m.hasMicrophone,
          m.hasAudioLevels, m.windowImage, m.selectionMode, m.customArea, m.previousArea);
}

// One row of a hint column: the icon (or application icon), the title; padded on a dark rounded plate.
struct RowLayout {
    static constexpr int top = 10, bottom = 10, leading = 13, trailing = 18, gap = 6;
    // Text 100 wide and 19 high beside a 16 pixel icon gives 13 + 16 + 6 + 100 + 18 = 153 by 10 +
    // 19 + 10 = 39. The taller of text and icon sets the height.
    static QSize size(const QWidget* widget, const std::string& title, double textSize, int iconSize) {
        const QFontMetrics metrics(pixelFont(widget, textSize));
        const int text = metrics.horizontalAdvance(QString::fromStdString(title));
        const int height = std::max(metrics.height(), iconSize);
        return QSize(leading + iconSize + gap + text + trailing, top + height + bottom);
    }
};

void paintPlate(QPainter& painter, const QRectF& rect, double radius, const QColor& fill) {
    QPainterPath path;
    // The outline pen is 2 wide and centred on the path, so an inset of 1 keeps the whole stroke
    // inside the rectangle that layout and mask reckon with.
    path.addRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.fillPath(path, fill);
    painter.setPen(QPen(QColor(255, 255, 255, 26), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

// A symbol or an application's icon at `size` pixels, tinted when it is a symbol.
void paintIcon(QPainter& painter, const QRect& rect, const std::string& symbol, const SharedImage& appIcon,
               const QColor& tint) {
    // An application icon takes precedence over the symbol and keeps its own colours.
    if (appIcon && !appIcon->isNull()) {
        painter.drawImage(rect, appIcon->scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }
    const QIcon icon = IconProvider::icon(symbol);
    // An unknown symbol draws nothing; the row keeps the space reserved for it.
    if (!icon.isNull()) {
        painter.drawPixmap(rect, IconProvider::tinted(icon, rect.size(), tint));
    }
}

void paintRow(QPainter& painter, const QWidget* widget, const QPoint& topLeft, const std::string& symbol,
              const std::string& title, double textSize, const SharedImage& appIcon, const QColor& tint,
              const QColor& plate) {
    // rowSize applies the same rule for the icon's size. The two must change together, or the
    // painted plate no longer fits the rectangle that was laid out and masked.
    const int iconSize = appIcon ? 16 : int(textSize);
    const QSize size = RowLayout::size(widget, title, textSize, iconSize);
    const QRect rect(topLeft, size);
    paintPlate(painter, rect, 12, plate);
    const int contentHeight = size.height() - RowLayout::top - RowLayout::bottom;
    // Centres the icon in the content height: 19 high with a 16 pixel icon moves it down by 3 / 2
    // = 1.
    const QRect iconRect(rect.left() + RowLayout::leading,
                         rect.top() + RowLayout::top + (contentHeight - iconSize) / 2, iconSize, iconSize);
    paintIcon(painter, iconRect, symbol, appIcon, tint);
    painter.setFont(pixelFont(widget, textSize));
    painter.setPen(Qt::white);
    // QRect::right() is the last pixel inside, hence the + 1 before the gap. The width left over
    // is the measured text: 153 - 13 - 16 - 6 - 18 = 100.
    const QRect textRect(iconRect.right() + 1 + RowLayout::gap, rect.top() + RowLayout::top,
                         size.width() - RowLayout::leading - iconSize - RowLayout::gap - RowLayout::trailing,
                         contentHeight);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(title));
}

// Measures a row without painting it, for layoutHints; it has to agree with the size paintRow
// works out for itself.
QSize rowSize(const QWidget* widget, const HintRow& row) {
    return RowLayout::size(widget, row.title, row.size, row.appIcon ? 16 : int(row.size));
}

QColor plateColor(double alpha) {
    // Without a compositing manager a translucent plate shows black; an opaque dark plate reads the same.
    return hasCompositingManager() ? QColor(0, 0, 0, int(alpha * 255)) : QColor(0x20, 0x20, 0x24);
}

QColor tintColor() {
    QColor tint = Palette::customRed();
    tint.setAlphaF(0.3f);
    return tint;
}

// A model without a network monitor counts as having no usable network.
bool networkUsable(const RecordingSelectViewModel& model) {
    return model.networkMonitor() && model.networkMonitor()->hasUsableInterface();
}

// The hint column's rows and their rectangles in a panel `width` wide.
std::vector<std::pair<HintRow, QRect>> layoutHints(const QWidget* widget, const std::vector<HintRow>& rows) {
    std::vector<std::pair<HintRow, QRect>> placed;
    // A first pass finds the widest row, because the rows share one left edge and the widest has
    // to end at the right margin.
    int columnWidth = 0;
    for (const HintRow& row : rows) {
        columnWidth = std::max(columnWidth, rowSize(widget, row).width());
    }
    int y = kHintMargin;
    // In a panel 1920 wide with a widest row of 300 the column starts at 1920 - 65 - 300 = 1555. A
    // narrower row keeps its own width and ends further left.
    const int left = widget->width() - kHintMargin - columnWidth;
    for (const HintRow& row : rows) {
        const QSize size = rowSize(widget, row);
        placed.emplace_back(row, QRect(QPoint(left, y), size));
        // After a first row 39 high at y = 65 the next one starts at 65 + 39 + 8 = 112.
        y += size.height() + kRowSpacing;
    }
    return placed;
}

// With a compositing manager transparency does the work and a mask left from earlier is removed;
// without one the window is cut down to its opaque marks.
void setShape(QWidget* widget, const QRegion& opaque) {
    if (hasCompositingManager()) {
        widget->clearMask();
        return;
    }
    // An empty mask means "no mask" to Qt: keep one pixel so that a panel with nothing to show hides nothing.
    widget->setMask(opaque.isEmpty() ? QRegion(0, 0, 1, 1) : opaque);
}

// Puts a pick's panel at `level` outside the window manager's care: it is placed exactly where the pick puts
// it, at once, with no placement policy or stacking of the window manager's own in between; the level order
// among the program's windows is kept by the window layer's restacking.
void placeAtLevel(QWidget* panel, int level) {
    // Read before the flag changes, since Qt hides a widget whose window flags are set; a panel
    // that was on screen is shown again below.
    const bool visible = panel->isVisible();
    setWindowLevel(panel, level);
    // The flag is set once. Later level changes skip this block and so do not hide and show the
    // panel again.
    if (!panel->windowFlags().testFlag(Qt::BypassWindowManagerHint)) {
        panel->setWindowFlag(Qt::BypassWindowManagerHint, true);
        if (visible) {
            panel->show();
        }
    }
    // Comes last, so that the restacking sees the panel after any hiding and showing above.
    restackOwnWindows();
}

void preparePanel(Panel* panel, const char* title, const char* identifier) {
    panel->setWindowTitle(QString::fromLatin1(title));
    panel->setObjectName(QString::fromLatin1(identifier));
    panel->setAttribute(Qt::WA_TranslucentBackground);
    // Qt then paints no background before a paint event, which is why both paintEvent methods
    // clear the panel themselves.
    panel->setAttribute(Qt::WA_NoSystemBackground);
    // The pick holds the pointer through its grab, and after it the user's pointer goes to what lies below.
    setClickThrough(panel, true);
    setOnAllWorkspaces(panel, true);
}

} // namespace

// MARK: - Hints overlay

SelectOverlayPanel::SelectOverlayPanel(std::shared_ptr<RecordingSelectViewModel> model,
                                       std::optional<std::string> displayId)
    : model_(std::move(model)), displayId_(std::move(displayId)) {
    preparePanel(this, "QuorviaSelectionOverlay", "selection-overlay");
    // The callback holds a bare pointer to the panel. The tokens sit in observers_, declared after
    // model_ and therefore destroyed before the panel gives up its share of the model.
    watchAll(observers_, *model_, [this] { refresh(); });
}

// Lays the rows out from the same inputs as paintEvent, so the mask matches what is drawn next.
// With no rows the region stays empty and setShape falls back to its single pixel.
void SelectOverlayPanel::refresh() {
    QRegion opaque;
    for (const auto& [row, rect] :
         layoutHints(this, selectOverlayHints(*model_, displayId_, networkUsable(*model_)))) {
        opaque += rect;
    }
    setShape(this, opaque);
    update();
}

// The column hangs from the right edge, so a new width moves the rows and the mask has to follow.
void SelectOverlayPanel::resizeEvent(QResizeEvent* event) {
    Panel::resizeEvent(event);
    refresh();
}

void SelectOverlayPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode overwrites the old pixels with transparency. In the normal SourceOver mode a
    // transparent fill would change nothing, and the previous frame would show through.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The tint is skipped without a compositing manager, where refresh() does not put the area
    // into the mask either.
    if (const auto area = finishedAreaTint(*model_, displayId_); area && hasCompositingManager()) {
        painter.fillRect(toQRect(*area), tintColor());
    }
    for (const auto& [row, rect] :
         layoutHints(this, selectOverlayHints(*model_, displayId_, networkUsable(*model_)))) {
        paintRow(painter, this, rect.topLeft(), row.symbol, row.title, row.size, row.appIcon,
                 row.warningTint ? Palette::warning() : QColor(Qt::white), plateColor(0.5));
    }
}

// MARK: - Select view and area drawing

SelectViewPanel::SelectViewPanel(std::shared_ptr<RecordingSelectViewModel> model, CaptureKind kind)
    : model_(std::move(model)), kind_(kind) {
    preparePanel(this, "QuorviaSelectionView", "selection-view");
    watchAll(observers_, *model_, [this] { refresh(); });
}

// The mask is renewed along with the picture, because a change of name, area or count also changes
// which parts are opaque.
void SelectViewPanel::refresh() {
    setShape(this, opaqueShape());
    update();
}

void SelectViewPanel::resizeEvent(QResizeEvent* event) {
    Panel::resizeEvent(event);
    refresh();
}

// The badge stacks a 90 pixel icon over the name. A name 120 wide and 19 high gives 120 + 40 = 160
// by 10 + 90 + 5 + 19 + 10 = 134; a name narrower than 90 leaves the width at 130. paintSelectView
// repeats these offsets.
QRect SelectViewPanel::badgeRect() const {
    const QFontMetrics metrics(pixelFont(this, 16));
    const int text = metrics.horizontalAdvance(QString::fromStdString(model_->displayName.get()));
    const QSize size(std::max(90, text) + 40, 10 + 90 + 5 + metrics.height() + 10);
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

// An empty result stands for "no area drawn", and the hit test, mask and painting branch on it.
// Besides a missing area it covers sizes of zero or less, and those that round to 0, such as a
// width of 0.4.
QRect SelectViewPanel::areaRect() const {
    const std::optional<Rect> area = model_->customArea.get();
    if (!area || area->size.width <= 0 || area->size.height <= 0) {
        return {};
    }
    // The model's area is in the display's coordinates; the panel covers the display.
    return toQRect(*area);
}

QRect SelectViewPanel::countRect() const {
    if (kind_ == CaptureKind::region) {
        return areaRect();
    }
    return rect();
}

// Text and icon size of 16 have to match the paintRow call that draws the hint.
QRect SelectViewPanel::hintRect() const {
    const QSize size = RowLayout::size(this, kDrawHint, 16, 16);
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

QRect SelectViewPanel::recordButtonRect() const {
    const QRect area = areaRect();
    // From 150 x 150 up the area carries its record button; the pick takes a click in the box around it.
    if (area.width() < 150 || area.height() < 150) {
        return {};
    }
    // The button is 4 pixels lower in height than a full row. When it is painted the row starts 2
    // pixels above it, so icon and text stay centred: 39 becomes 35, with 2 taken off at either
    // end.
    const QSize size = RowLayout::size(this, kRecordArea, 16, 16) - QSize(0, 4);
    return QRect(QPoint(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2), size);
}

QRect SelectViewPanel::previousAreaRect() const {
    const std::optional<Rect> previous = model_->previousArea.get();
    // A default Rect counts as no earlier area, just like an empty optional.
    if (!previous || *previous == Rect()) {
        return {};
    }
    const QRect hint = hintRect();
    const QSize size = RowLayout::size(this, kUsePreviousArea, 16, 16) - QSize(0, 4);
    // Leaves 15 free pixels under the hint: with a hint from 500, 39 high, bottom() is 538 and the
    // offer starts at 554.
    return QRect(QPoint((width() - size.width()) / 2, hint.bottom() + 1 + 15), size);
}

std::optional<std::string> SelectViewPanel::actionAt(const QPoint& global) const {
    // These are the conditions under which paintAreaDrawing gets as far as the offer: an area
    // pick, no count running and nothing drawn yet. Keep both in step, or a click could hit an
    // offer that is not on screen.
    if (kind_ != CaptureKind::region || model_->countingIn.get() || !areaRect().isEmpty()) {
        return std::nullopt;
    }
    const QRect offer = previousAreaRect();
    // The offer is in panel coordinates, the click in global ones.
    if (!offer.isEmpty() && offer.contains(mapFromGlobal(global))) {
        return std::string("usePreviousArea");
    }
    return std::nullopt;
}

// Must cover what the paint methods draw without a compositing manager. A mark painted outside
// this region is cut off there; a region larger than the marks hides the desktop.
QRegion SelectViewPanel::opaqueShape() const {
    QRegion shape;
    if (kind_ == CaptureKind::region) {
        const QRect area = areaRect();
        // The empty region makes setShape keep one pixel, so without a compositing manager the
        // panel leaves the area uncovered during the count.
        if (model_->countingIn.get()) {
            return shape; // the digits float over the recorded area: nothing opaque goes there
        }
        if (!area.isEmpty()) {
            // A ring from 6 pixels outside the area to 2 inside. The outer part takes in the
            // handles, which reach 5.5 pixels out (radius 5 plus half their 1 pixel pen), the
            // inner part the 2 pixel dashed line. Up to 4 pixels a side the inner rectangle is
            // empty, so nothing is cut out.
            shape += QRegion(area.adjusted(-6, -6, 6, 6)).subtracted(QRegion(area.adjusted(2, 2, -2, -2)));
            // For an area under 150 pixels in either direction this rectangle is empty and adds
            // nothing.
            shape += recordButtonRect();
        } else {
            shape += hintRect();
            shape += previousAreaRect();
        }
        return shape;
    }
    const QRect whole = rect();
    // The whole panel less its inside leaves a frame exactly as wide as the border paintSelectView
    // draws.
    shape += QRegion(whole).subtracted(
        QRegion(whole.adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth)));
    if (model_->countingIn.get()) {
        // The same size as in paintSelectView, a tenth of the display's width: 192 pixels for a
        // display 1920 wide.
        const QFontMetrics metrics(pixelFont(this, model_->displaySize.get().width * 0.1));
        const QString text = QString::number(model_->timeRemaining.get());
        const QRect textRect = metrics.boundingRect(text);
        // The 4 extra pixels on either side leave room for the shadow, which is drawn one pixel to
        // the right of the digits.
        shape += QRect(QPoint((width() - textRect.width()) / 2 - 4, (height() - metrics.height()) / 2),
                       QSize(textRect.width() + 8, metrics.height()));
    } else {
        shape += badgeRect();
    }
    return shape;
}

void SelectViewPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (kind_ == CaptureKind::region) {
        paintAreaDrawing(painter);
    } else {
        paintSelectView(painter);
    }
}

namespace {

void paintCount(QPainter& painter, const QWidget* widget, const QRect& rect, int remaining, double fontSize) {
    // At zero the count disappears instead of showing a 0.
    if (remaining == 0 || rect.isEmpty()) {
        return;
    }
    const QString text = QString::number(remaining);
    painter.setFont(pixelFont(widget, fontSize));
    // A faint black copy one pixel right and down goes first, so the white digits drawn over it
    // stand out on light content.
    painter.setPen(QColor(0, 0, 0, 77));
    painter.drawText(rect.translated(1, 1), Qt::AlignCenter, text);
    painter.setPen(Qt::white);
    painter.drawText(rect, Qt::AlignCenter, text);
}

} // namespace

// Paints from back to front: snapshot, tint, border, then either the count or the badge. The tint
// has to follow the snapshot, which would otherwise cover it.
void SelectViewPanel::paintSelectView(QPainter& painter) {
    const RecordingSelectViewModel& model = *model_;
    const bool composited = hasCompositingManager();
    if (const SharedImage image = model.windowImage.get(); image && !image->isNull()) {
        // Scaled to cover the panel, with the excess cropped evenly. A 400 x 400 image in an 800 x
        // 600 panel becomes 800 x 800 and is drawn from y = (600 - 800) / 2 = -100.
        const QImage scaled = image->scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        painter.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    }
    QPainterPath outline;
    const double radius = model.isApp.get() ? 10 : 0;
    outline.addRoundedRect(QRectF(rect()), radius, radius);
    if (composited) {
        painter.fillPath(outline, tintColor());
    }
    // The accent border marks the target also where nothing translucent can be shown.
    painter.setPen(QPen(Palette::customRed(), kBorderWidth));
    painter.setBrush(Qt::NoBrush);
    // Moved in by half the pen's width so that the stroke fills the outer 4 pixels, the same frame
    // that opaqueShape keeps.
    painter.drawRect(QRectF(rect()).adjusted(kBorderWidth / 2.0, kBorderWidth / 2.0, -kBorderWidth / 2.0,
                                             -kBorderWidth / 2.0));
    // The count takes the badge's place; opaqueShape makes the same choice.
    if (model.countingIn.get()) {
        paintCount(painter, this, rect(), model.timeRemaining.get(), model.displaySize.get().width * 0.1);
        return;
    }
    const QRect badge = badgeRect();
    paintPlate(painter, badge, 12, composited ? QColor(0, 0, 0, 38) : QColor(0x20, 0x20, 0x24));
    const std::string name = model.displayName.get();
    // Goes by the text of the display's name. It matters only where there is no usable application
    // icon, which paintIcon prefers.
    const std::string symbol = name.find("Built-in") != std::string::npos ? "laptopcomputer" : "display";
    paintIcon(painter, QRect(badge.center().x() - 45, badge.top() + 10, 90, 90), symbol, model.appIcon.get(),
              Qt::white);
    painter.setFont(pixelFont(this, 16));
    painter.setPen(Qt::white);
    // The text starts 105 below the badge's top (10 + 90 + 5) and leaves 10 at the bottom; in a
    // badge 134 high that is 19, the font's height.
    painter.drawText(QRect(badge.left(), badge.top() + 10 + 90 + 5, badge.width(), badge.height() - 105 - 10),
                     Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(name));
}

void SelectViewPanel::paintAreaDrawing(QPainter& painter) {
    const RecordingSelectViewModel& model = *model_;
    const QRect area = areaRect();
    if (hasCompositingManager()) {
        QPainterPath outside;
        // Under the odd-even rule a point inside both rectangles is not filled, so the tint covers
        // the panel and leaves the drawn area clear. With no area the single rectangle is filled
        // whole.
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(QRectF(rect()));
        if (!area.isEmpty()) {
            outside.addRect(QRectF(area));
        }
        painter.fillPath(outside, tintColor());
    }
    if (model.countingIn.get()) {
        // The digits scale with the area here, not with the display: an area 300 wide gives 60
        // pixels.
        paintCount(painter, this, area, model.timeRemaining.get(), area.width() * 0.2);
        return;
    }
    if (!area.isEmpty()) {
        QPen dashed(Qt::white, 2);
        dashed.setDashPattern({5.0 / 2, 5.0 / 2}); // in line widths: 5 points on, 5 off
        painter.setPen(dashed);
        painter.setBrush(Qt::NoBrush);
        // Moved in by half the pen's width, so the line lies in the area's outermost 2 pixels,
        // where the mask keeps it.
        painter.drawRect(QRectF(area).adjusted(1, 1, -1, -1));
        // QRectF::right() and bottom() are the true edges, while QRect's are one pixel less: left
        // 100 with width 200 gives 300 instead of 299. The conversion centres the handles on the
        // edges.
        const QRectF a(area);
        const QPointF dots[] = {{a.left(), a.top()},     {a.center().x(), a.top()},
                                {a.right(), a.top()},    {a.right(), a.center().y()},
                                {a.right(), a.bottom()}, {a.center().x(), a.bottom()},
                                {a.left(), a.bottom()},  {a.left(), a.center().y()}};
        for (const QPointF& dot : dots) {
            painter.setBrush(Qt::black);
            painter.setPen(QPen(QColor(255, 255, 255, 204), 1));
            painter.drawEllipse(dot, 5, 5);
        }
        if (const QRect button = recordButtonRect(); !button.isEmpty()) {
            QPainterPath plate;
            plate.addRoundedRect(QRectF(button), 10, 10);
            painter.fillPath(plate, Palette::customRed());
            painter.setPen(QPen(QColor(255, 255, 255, 26), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(plate);
            paintRow(painter, this, button.topLeft() - QPoint(0, 2), "record.circle", kRecordArea, 16,
                     nullptr, Qt::white, Qt::transparent);
        }
        return;
    }
    // Reached with no area and no count running, the state in which actionAt accepts a click on
    // the offer.
    paintRow(painter, this, hintRect().topLeft(), "rectangle.dashed.badge.record", kDrawHint, 16, nullptr,
             Qt::white, plateColor(0.5));
    if (const QRect offer = previousAreaRect(); !offer.isEmpty()) {
        QPainterPath plate;
        plate.addRoundedRect(QRectF(offer), 10, 10);
        painter.fillPath(plate, Qt::black);
        // Sets no brush: the hint's paintRow has left it at NoBrush, so drawPath adds just the
        // outline over the black fill.
        painter.setPen(QPen(QColor(255, 255, 255, 26), 2));
        painter.drawPath(plate);
        paintRow(painter, this, offer.topLeft() - QPoint(0, 2), "rectangle.inset.filled.badge.record",
                 kUsePreviousArea, 16, nullptr, Qt::white, Qt::transparent);
    }
}

// MARK: - The views of a pick

namespace {

// Owns a panel that was made without a parent. The QPointer turns null if the panel is destroyed
// elsewhere, and the methods check it, so calls after that or after close() do nothing.
class PanelPickerWindow final : public PickerWindow {
public:
    explicit PanelPickerWindow(Panel* panel) : panel_(panel) {}
    ~PanelPickerWindow() override { close(); }

    void setFrame(const Rect& frame) override {
        if (panel_) {
            panel_->setGeometry(toQRect(frame));
        }
    }
    // The views read the target's name from the pick's model.
    void setLabel(const std::string&) override {}
    void setLevel(int level) override {
        if (panel_) {
            placeAtLevel(panel_, level);
        }
    }
    // Always click-through: the pick takes clicks through its grab.
    void setIgnoresMouseEvents(bool) override {}
    void setVisible(bool visible) override {
        if (!panel_) {
            return;
        }
        if (visible) {
            // The qualifier is needed: inside this class the plain name finds the member, which
            // hides the free function and takes no panel.
            qv::orderFront(panel_);
        } else {
            panel_->hide();
        }
    }
    void orderFront() override {
        if (panel_) {
            qv::orderFront(panel_);
        }
    }
    void makeKeyAndOrderFront() override {
        if (panel_) {
            qv::makeKeyAndOrderFront(panel_);
        }
    }
    void setEscapeAction(std::function<void()> action) override {
        if (panel_) {
            panel_->setEscapeKeyAction(std::move(action));
        }
    }
    void close() override {
        if (panel_) {
            panel_->close();
            // Esc closes the panel from inside its own key handler, which must not run on in a deleted
            // object: the panel goes on the next turn of the event loop.
            panel_->setEscapeKeyAction(nullptr);
            panel_->deleteLater();
            // Cleared by hand because the QPointer stays set until the deferred deletion happens.
            // Until then later calls, including the close() in the destructor, already do nothing.
            panel_ = nullptr;
        }
    }
    std::optional<std::string> actionAt(Point global) const override {
        // The cast gives null for the hints overlay as well as for a closed panel; neither offers
        // an action.
        auto* view = dynamic_cast<SelectViewPanel*>(panel_.data());
        if (!view) {
            return std::nullopt;
        }
        return view->actionAt(QPoint(int(global.x), int(global.y)));
    }

private:
    QPointer<Panel> panel_;
};

class SelectionOverlays final : public PickerViews {
public:
    std::unique_ptr<PickerWindow>
    makeSelectOverlay(const ScreenDescription& screen, CaptureKind,
                      std::shared_ptr<RecordingSelectViewModel> model) override {
        std::optional<std::string> displayId;
        // A screen without a display id passes on an empty optional rather than a made-up number.
        if (screen.displayID) {
            displayId = std::to_string(*screen.displayID);
        }
        // The bare pointer is owned by nobody until the handle returned below takes it over.
        auto* panel = new SelectOverlayPanel(std::move(model), std::move(displayId));
        placeAtLevel(panel, WindowLevel::screenSaver);
        return std::make_unique<PanelPickerWindow>(panel);
    }
    std::unique_ptr<PickerWindow> makeHighlight(CaptureKind kind,
                                                std::shared_ptr<RecordingSelectViewModel> model) override {
        auto* panel = new SelectViewPanel(std::move(model), kind);
        placeAtLevel(panel, WindowLevel::status);
        if (kind == CaptureKind::region) {
            // The area drawing's own line, in the system log without a component's category.
            QuorviaLogger().log("[DrawingSelectView] Window created");
        }
        return std::make_unique<PanelPickerWindow>(panel);
    }
    std::unique_ptr<PickerCursor> makeCursor(CursorStack stack, Clock& clock,
                                             Executor& mainExecutor) override {
        return std::make_unique<CursorManager>(clock, mainExecutor, std::move(stack));
    }
};

} // namespace

std::shared_ptr<PickerViews> makeSelectionOverlays() {
    return std::make_shared<SelectionOverlays>();
}

} // namespace qv
