#pragma once

#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <QWidget>

class QSlider;
class QToolButton;

namespace qv {

class AnnotationState;

/// The weight of the palette's pen glyphs, heavier as the pen grows.
enum class PenWeight { light, regular, medium, semibold, bold, black };

/// The glyph weight for `penSize`: from t = (penSize - 1) / 19, below 0.2 light, 0.4 regular, 0.6 medium,
/// 0.8 semibold, 0.9 bold, else black.
PenWeight penWeight(double penSize);

/// The control strip of drawing mode, shown under the widget while the user draws: the seven pen colours
/// spread over the strip's width (the selected one marked by a dot under it), a pen-size slider tinted in
/// the pen colour, and undo and clear, which are enabled only while finished strokes exist and post
/// "annotationStrokesChanged" after acting. While the pointer is over the strip, the window around it cannot
/// be dragged by its background, so dragging the slider never moves the widget. Main thread only.
class AnnotationToolbar final : public QWidget {
public:
    static constexpr int kWidth = 240;
    static constexpr int kSwatchGlyphSize = 24;
    static constexpr auto kSelectionDuration = std::chrono::milliseconds(120);

    AnnotationToolbar(AnnotationState& model, NotificationCenter& center, QWidget* parent = nullptr);
    ~AnnotationToolbar() override;

    /// The swatch of palette entry `index`, the slider and the buttons, for the views around and tests.
    QWidget* swatch(std::size_t index) const;
    /// Whether palette entry `index` carries the selection dot, and the weight its glyph is drawn in.
    bool isSwatchSelected(std::size_t index) const;
    /// The opacity the selection dot of entry `index` is drawn with now: it fades in and out as the selection
    /// moves (ease-out, 0.12 s), up to 0.8 under the selected colour.
    double dotOpacity(std::size_t index) const;
    PenWeight glyphWeight(std::size_t index) const;
    QSlider* penSlider() const { return slider_; }
    QToolButton* undoButton() const { return undo_; }
    QToolButton* clearButton() const { return clear_; }
    /// The view state: the palette entry under the pointer, and whether it is over undo or clear.
    std::optional<std::size_t> hoveredColorIndex() const { return hoveredColorIndex_; }
    bool hoverUndo() const { return hoverUndo_; }
    bool hoverClear() const { return hoverClear_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Swatch;

    void refresh();
    void styleSlider();
    void styleButtons();

    AnnotationState& model_;
    NotificationCenter& center_;
    std::vector<Swatch*> swatches_;
    QSlider* slider_ = nullptr;
    QToolButton* undo_ = nullptr;
    QToolButton* clear_ = nullptr;
    std::optional<std::size_t> hoveredColorIndex_;
    bool hoverUndo_ = false;
    bool hoverClear_ = false;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
