#pragma once

// The look shared by the uploads window's pages: text styles, colours, the row plate, and the glue that
// redraws a page when an observed value changes.

#include "platform/async/MainExecutor.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <string>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace qv::uploads {

/// Text styles of the pages, in pixels: title 22, title-2 17, title-3 15, subheadline 11.
QFont systemFont(double pixelSize, QFont::Weight weight = QFont::Normal);
QFont titleFont(QFont::Weight weight = QFont::Normal);
QFont title2Font();
QFont title3Font(QFont::Weight weight = QFont::Normal);
QFont subheadlineFont();

/// White at `opacity`, and the dark scheme's system colours at `opacity`.
QColor white(double opacity);
QColor green(double opacity = 1.0);
QColor orange(double opacity = 1.0);
QColor red(double opacity = 1.0);
QColor yellow(double opacity = 1.0);
QColor blue(double opacity = 1.0);

/// A label in `font` and `color`; `wrap` lets multi-line text wrap, aligned leading.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wrap = false,
                  QWidget* parent = nullptr);
/// A symbol image of `side` pixels in `color`; the few symbols the icon set lacks are drawn.
QPixmap symbolPixmap(const std::string& symbolName, int side, const QColor& color);
/// A label holding symbolPixmap.
QLabel* makeSymbol(const std::string& symbolName, int side, const QColor& color, QWidget* parent = nullptr);

/// A row or card: its children over a plate of `fill`, with corners of `radius` (0: a plain rectangle).
class Plate final : public QWidget {
public:
    Plate(QColor fill, double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    double radius_;
};

/// Calls `redraw` on the main executor after each change of `value`, while `view` exists. Values written on
/// other threads (the network monitor's flags) reach the view there too.
template <class T>
[[nodiscard]] ObserverToken redrawOnChange(Observable<T>& value, QWidget* view,
                                           std::function<void()> redraw) {
    QPointer<QWidget> guard(view);
    return value.observe([guard, redraw = std::move(redraw)](const T&) {
        MainExecutor::get().post([guard, redraw] {
            if (guard) {
                redraw();
            }
        });
    });
}

} // namespace qv::uploads
