#pragma once

// Drawing pieces shared by the program's screens.

#include <QColor>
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
