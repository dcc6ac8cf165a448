#pragma once

// The program's indeterminate spinner: an arc of three quarters of a circle, turning 30 degrees a step while
// it is shown.

#include <chrono>
#include <functional>

#include <QColor>
#include <QRectF>
#include <QTimer>
#include <QWidget>

namespace qv {

class ArcSpinner final : public QWidget {
public:
    struct Look {
        /// How long each 30-degree step shows.
        std::chrono::milliseconds step{50};
        double penWidth = 2;
        /// The arc's colour at each paint (it may follow the palette).
        std::function<QColor(const QWidget&)> color;
        /// Where the arc's circle lies in a widget of that size.
        std::function<QRectF(QSize)> circle;
    };

    ArcSpinner(Look look, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
    QTimer timer_;
    int angle_ = 0;
};

} // namespace qv
