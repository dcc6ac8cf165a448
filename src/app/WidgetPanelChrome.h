#pragma once

#include <functional>

#include <QWidget>

class QVBoxLayout;

namespace qv {

/// The widget window's rounded panel look around its content: a dark translucent fill clipped to a 16 px
/// rounded rectangle with a 1 px outline shading from gray at 20 % to gray at 15 % opacity. With the camera
/// composited into the screen video the main window's chrome draws nothing and its content shows whole.
/// Draws no shadow. Main thread.
class WidgetPanelChrome final : public QWidget {
public:
    static constexpr double kCornerRadius = 16.0;

    /// `cameraBurnActive` is read at each paint (null: never); call update() when it changes.
    WidgetPanelChrome(QWidget* content, bool isMain, std::function<bool()> cameraBurnActive,
                      QWidget* parent = nullptr);

    /// The chrome draws nothing: the main window's content while the camera is burned in.
    bool isTransparent() const;
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateClip();

    QWidget* content_;
    bool isMain_;
    std::function<bool()> cameraBurnActive_;
};

} // namespace qv
