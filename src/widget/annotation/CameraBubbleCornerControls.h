#pragma once

#include "platform/base/ObserverToken.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace qv {

class Executor;
class StyledButton;
class UserDefaults;
class WidgetViewModel;

/// The bubble's shape: the stored "cameraBubbleShape" when it is "squircle", else a circle.
bool isSquircleShape(const UserDefaults& defaults);

/// The small capsule on the burned-in camera bubble's edge: a button that switches the bubble between a
/// circle and a squircle and, while drawing on screen is enabled, a pen button that turns drawing mode on
/// and off. Follows the two preferences and the model's drawing mode and pen colour as they change. Main
/// thread.
class CameraBubbleCornerControls final : public QWidget {
public:
    static constexpr int kHeight = 34;
    static constexpr int kOneButtonWidth = 34;
    static constexpr int kTwoButtonWidth = 63;

    /// Preference changes are followed on `main`.
    CameraBubbleCornerControls(std::shared_ptr<WidgetViewModel> model, UserDefaults& defaults, Executor& main,
                               QWidget* parent = nullptr);
    ~CameraBubbleCornerControls() override;

    StyledButton* shapeButton() const { return shapeButton_; }
    /// Null while drawing on screen is disabled.
    StyledButton* penButton() const { return penButton_; }
    /// The width the strip needs for its buttons.
    int preferredWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void toggleShape();
    void togglePen();

    std::weak_ptr<WidgetViewModel> model_;
    UserDefaults& defaults_;
    StyledButton* shapeButton_ = nullptr;
    StyledButton* penButton_ = nullptr;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
