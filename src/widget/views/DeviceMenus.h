#pragma once

// The microphone and camera menus of the idle controls: a one-line control naming the current device (or
// why there is none) that opens a panel menu of the devices; choosing a row makes that device current, or
// turns the device off. The two are one design over different data.

#include "core/model/DeviceSpec.h"
#include "platform/base/ObserverToken.h"
#include "widget/views/IdleControlsState.h"

#include <memory>
#include <string>
#include <vector>

#include <QPointF>
#include <QWidget>

class QLabel;

namespace qv {

class PanelMenu;
class RecordingState;
class WidgetViewModel;

enum class DeviceMenuKind { microphone, camera };

/// What a device menu's label shows: the first state that applies, its icon and text, and whether the
/// chevron follows.
struct DeviceMenuLabel {
    enum class State { permissionMissing, noDevices, deviceOff, deviceOn };
    State state = State::deviceOn;
    std::string symbol;
    double symbolSize = 14;
    std::string text;
    bool chevron = false;
    friend bool operator==(const DeviceMenuLabel&, const DeviceMenuLabel&) = default;
};

DeviceMenuLabel deviceMenuLabel(DeviceMenuKind kind, bool granted, const std::vector<Device>& devices,
                                const Device& current);
/// The label of the menu of `kind` from the session state now.
DeviceMenuLabel deviceMenuLabel(DeviceMenuKind kind, const RecordingState& state);
/// A row's text: "Disable Microphone" / "Disable Camera" for the no-device entry, else the device's name.
std::string deviceRowText(DeviceMenuKind kind, const Device& device);
/// Where the menu's panel opens, in the widget window's coordinates.
QPointF deviceMenuPosition(DeviceMenuKind kind);

/// One device menu. Main thread.
class DeviceMenu final : public QWidget {
public:
    DeviceMenu(DeviceMenuKind kind, WidgetViewModel& model, std::shared_ptr<IdleControlsState> state,
               IdleControlsEnvironment env, QWidget* parent = nullptr);
    ~DeviceMenu() override;

    DeviceMenuKind kind() const { return kind_; }
    const DeviceMenuLabel& shownLabel() const { return shown_; }
    PanelMenu* panelMenu() const { return menu_; }
    /// Chooses `device` as its row does: closes the open panel, then hands the device to the view model.
    void choose(Device device);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Observable<bool>& hoverFlag() const;
    QWidget* makeContent();
    void refreshLabel();

    DeviceMenuKind kind_;
    WidgetViewModel& model_;
    std::shared_ptr<IdleControlsState> state_;
    IdleControlsEnvironment env_;
    PanelMenu* menu_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* chevron_ = nullptr;
    QWidget* chevronGap_ = nullptr;
    DeviceMenuLabel shown_;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
