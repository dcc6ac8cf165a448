#pragma once

// The first-run screen that asks for the two permissions the program needs: accessibility and screen
// recording.

#include "permissions/PermissionDataSource.h"
#include "platform/base/ObserverToken.h"

#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

namespace qv {

class AlertPresenter;
class AsyncButton;

/// The welcome text beside one row per required permission, each with a button that requests it, and a
/// continue button that completes the step once both are granted (else it explains that they are needed).
/// While the screen is shown the data source re-reads the statuses every two seconds; everything shown
/// follows its observable statuses. Main thread.
class PermissionRequestView final : public QWidget {
public:
    /// The screen is exactly this size: two 380-point columns inside 80 points of padding.
    static constexpr QSize kSize{920, 448};
    /// Where the continue button lies in the screen, in points from its top-left corner.
    static constexpr QPoint kContinueButtonCentre{789, 340};

    /// `alerts`: AlertPresenter::shared() when null; must outlive the view.
    explicit PermissionRequestView(std::shared_ptr<PermissionDataSource> source, QWidget* parent = nullptr,
                                   AlertPresenter* alerts = nullptr);
    ~PermissionRequestView() override;

    /// "Allow", "Rejected" or "Granted!".
    static QString buttonTitle(PermissionStatus status);

    AsyncButton* accessibilityButton() const { return accessibilityButton_; }
    AsyncButton* screenButton() const { return screenButton_; }
    QAbstractButton* continueButton() const;
    /// Whether the continue button is drawn dimmed (not both granted).
    bool continueDimmed() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class StatusPlate;
    class ContinueButton;

    bool bothGranted() const;
    void refresh();
    void proceed();
    void stopBackgroundCheck();

    std::shared_ptr<PermissionDataSource> source_;
    AlertPresenter* alerts_;
    StatusPlate* accessibilityPlate_ = nullptr;
    StatusPlate* screenPlate_ = nullptr;
    AsyncButton* accessibilityButton_ = nullptr;
    AsyncButton* screenButton_ = nullptr;
    ContinueButton* continueButton_ = nullptr;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
