#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

namespace qv {

/// A window of the target picker drawn over everything: the outline around the display or window under the
/// pointer, or the banner that tells the user what a pick expects. Only its outline or banner is shaped in,
/// so it needs no compositor and never hides what lies around them. Pointer input passes through it to
/// whatever lies below (the pick takes clicks through its pointer grab), it never takes the keyboard focus,
/// and it shows on every workspace.
class PickerOverlayWindow : public QWidget {
public:
    enum class Style { outline, banner };
    static constexpr int kOutlineWidth = 4;
    /// The outline's colour: strong enough to read on any desktop, and what tests look for.
    static inline const QColor kOutlineColor{0x2f, 0x80, 0xff};

    PickerOverlayWindow(Style style, const QString& title, const QString& objectName);

    /// Moves the window onto `frame` (global coordinates) and reshapes it.
    void setFrame(const QRect& frame);
    /// The label of the outline (the target's name) or the text of the banner.
    void setText(const QString& text);
    const QString& text() const { return text_; }
    Style style() const { return style_; }
    /// The part of the window that is shaped in, in window coordinates.
    QRegion shape() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect labelRect() const;
    void reshape();

    Style style_;
    QString text_;
};

} // namespace qv
