#pragma once

#include <string>

#include <QColor>
#include <QLabel>
#include <QWidget>

namespace qv {

/// A symbol drawn `side` points square in one colour, turned by `angle` degrees about its centre; nothing
/// when the icon provider has no such symbol. Main thread.
class SymbolView final : public QWidget {
public:
    SymbolView(std::string symbol, int side, QColor color, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    double angle() const { return angle_; }
    void setAngle(double degrees);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QColor color_;
    double angle_ = 0;
};

/// A white label in the program's font at `pixelSize` and `weight`, centred on as many lines as it needs.
QLabel* overlayText(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent = nullptr);

/// An empty spacer widget `height` points high.
QWidget* verticalGap(int height, QWidget* parent = nullptr);

} // namespace qv
