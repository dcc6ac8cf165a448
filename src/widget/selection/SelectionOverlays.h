#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QRect>
#include <QWidget>

#include "platform/ui/Panel.h"
#include "widget/targets/WindowPicker.h"

namespace qv {

/// The picker's views as panels of the window layer (the selection overlay):
/// - on every screen, the click-through hints overlay (title "QuorviaSelectionOverlay", identifier
///   "selection-overlay"): the hint and warning column of the pick at the screen's top-right corner and, once
///   the count-in has run out over a drawn area, the area's tint;
/// - over the hovered display or window, the select view (title "QuorviaSelectionView", identifier
///   "selection-view"): the accent tint, the window's snapshot, a badge naming the target, and the count-in;
/// - over the display an area is drawn on, the area drawing: the tint outside the area, its dashed border and
///   handles, the hint or the offer of the area drawn there before, and the count-in inside the area.
/// The pick holds the pointer through its grab, so none of them takes the pointer; none takes the focus.
/// Without a compositing manager only their opaque marks are shaped in, so nothing hides the desktop.
/// Main thread, with the GUI application running.
std::shared_ptr<PickerViews> makeSelectionOverlays();

/// The hints overlay of one screen (`displayId`: its decimal display id, none when it has none).
class SelectOverlayPanel final : public Panel {
public:
    SelectOverlayPanel(std::shared_ptr<RecordingSelectViewModel> model, std::optional<std::string> displayId);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    std::shared_ptr<RecordingSelectViewModel> model_;
    std::optional<std::string> displayId_;
    std::vector<ObserverToken> observers_;
};

/// The select view over a hovered display or window, or, for an area pick, the area drawing over its display.
class SelectViewPanel final : public Panel {
public:
    SelectViewPanel(std::shared_ptr<RecordingSelectViewModel> model, CaptureKind kind);

    /// "usePreviousArea" over the offer of the area drawn before (global point), else none.
    std::optional<std::string> actionAt(const QPoint& global) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    QRegion opaqueShape() const;
    QRect badgeRect() const;
    QRect countRect() const;
    QRect areaRect() const;
    QRect hintRect() const;
    QRect previousAreaRect() const;
    QRect recordButtonRect() const;
    void paintSelectView(QPainter& painter);
    void paintAreaDrawing(QPainter& painter);

    std::shared_ptr<RecordingSelectViewModel> model_;
    CaptureKind kind_;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
