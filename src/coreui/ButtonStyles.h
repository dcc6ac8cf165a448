#pragma once

#include <optional>

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

namespace qv {

/// The look of the program's shared buttons. Every style draws the label (icon and text) over a rounded plate
/// with smoothed corners, and the whole button at 0.8 opacity while pressed.
struct ButtonStyle {
    enum class Kind { recordIconType, record, overlay, updateRes, miniControl, miniControlSmall };

    Kind kind = Kind::record;
    /// Whether the pointer is over the button (kept up to date by StyledButton).
    bool hover = false;
    QColor color;           // overlay: plate
    QColor fontColor;       // overlay: label
    QColor backgroundColor; // mini controls: plate
    QColor foregroundColor; // mini controls: label
    int size = 0;           // mini controls: side in points

    static ButtonStyle recordIconTypeButton();
    static ButtonStyle recordButton();
    static ButtonStyle overlayButton(QColor color, QColor fontColor);
    static ButtonStyle updateResButton();
    static ButtonStyle miniControlButton(QColor backgroundColor, QColor foregroundColor, int size);
    static ButtonStyle miniControlButtonSmall(QColor backgroundColor, QColor foregroundColor, int size);

    /// The plate's fill for the current hover state; none for a style without a plate.
    std::optional<QColor> plate() const;
    /// The label's colour; none keeps the widget's own text colour.
    std::optional<QColor> labelColor() const;
    /// Corner radius of the plate, at most half the shorter side (so a large radius makes a circle).
    double cornerRadius(const QSizeF& size) const;
    /// The button's size for a label of `labelSize`.
    QSize sizeFor(const QSize& labelSize) const;
};

/// A push button drawn in a ButtonStyle.
class StyledButton final : public QAbstractButton {
public:
    StyledButton(ButtonStyle style, QWidget* parent = nullptr);
    StyledButton(ButtonStyle style, const QString& text, QWidget* parent = nullptr);

    const ButtonStyle& buttonStyle() const { return style_; }
    void setButtonStyle(const ButtonStyle& style);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QSize labelSize() const;
    ButtonStyle style_;
};

/// A style sheet that draws the stock controls of a dark page (push buttons, pop-up pickers and their lists,
/// scroll bars) in the program's look: rounded plates of white at low opacity with labels in "MainFont", as
/// the overlay buttons are, and a thin light scroll bar. Apply it to the page; its children inherit it.
QString darkControlsStyleSheet();

/// A row with a label at the leading edge and its content at the trailing edge, vertically centred, with 4
/// points of padding all round.
class CenteredLabeledContent final : public QWidget {
public:
    CenteredLabeledContent(QWidget* label, QWidget* content, QWidget* parent = nullptr);
};

} // namespace qv
