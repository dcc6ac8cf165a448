#pragma once

// Drawing pieces shared by the program's screens.

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QSvgRenderer>
#include <QWidget>

class QPainter;

namespace qv {

/// Fills `rect` with a radial gradient around `centre`: `from` up to `startRadius`, blending to `to` at
/// `endRadius`, and `to` beyond (the platform's radial gradient with a start and an end radius).
void fillRadialGradient(QPainter& painter, const QRectF& rect, QPointF centre, const QColor& from,
                        const QColor& to, double startRadius, double endRadius);

/// Draws `image` with its top left at `topLeft`, as QPainter::drawImage does, a few rows at a time. Qt's
/// raster engine hands any fill of more than about a hundred spans (a span a row, more under a clip that is
/// no rectangle) to its thread pool and waits for it: a picture redrawn with every camera frame would wake
/// those threads each time for work this thread does in microseconds.
void drawImageInBands(QPainter& painter, QPoint topLeft, const QImage& image);

/// An image asset (an SVG resource) stretched to the widget's fixed size, without keeping its aspect ratio.
class StretchedImage final : public QWidget {
public:
    StretchedImage(const QString& resource, QSize size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer renderer_;
};

} // namespace qv
