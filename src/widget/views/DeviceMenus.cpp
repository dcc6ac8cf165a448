/*
 * Builds the label, panel and hover look of one device menu, for either the microphone or the
 * camera. The constructor wraps a label in a panel menu and a backdrop, then observes three values
 * of the recording state. A change to one of them makes `refreshLabel` work the label out afresh
 * through the free function `deviceMenuLabel`. The panel's rows come from `makeContent`, which
 * reads the device list when it is called, and a row leads to `choose`, which starts a task on the
 * main executor. `choose` never touches the label itself: a new selection shows once the observed
 * state changes. The hover flag lives in the shared `IdleControlsState`, and painting follows that
 * flag.
 */
#include "widget/views/DeviceMenus.h"

#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"
#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenu.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/ClickThroughBackdrop.h"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace qv {
namespace {

// Caps what a single row may ask for; the menu's minimum width is not subject to it.
constexpr int kMaximumPanelWidth = 360;

// Scales the palette's own alpha instead of replacing it, so an ink at 0.5 comes out at 0.3.
QColor labelInk() {
    QColor ink = Palette::mainFont();
    ink.setAlphaF(ink.alphaF() * 0.6);
    return ink;
}

// A widget and not layout spacing, so that a gap can be hidden together with its neighbour, as the
// one after the chevron is. Mouse events pass through to the label beneath.
QWidget* fixedGap(int width, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedWidth(width);
    gap->setAttribute(Qt::WA_TransparentForMouseEvents);
    return gap;
}

// A row of the panel: the device's name (or the disable text) in white, then room to the trailing edge.
class DeviceRow final : public MenuRow {
public:
    DeviceRow(const QString& text, std::int64_t index, std::function<void()> action,
              PanelMenuManager* manager, QWidget* parent = nullptr)
        : MenuRow(index, std::move(action), manager, parent) {
        // The side margins of 6 are counted again in the width sum of `makeContent`; change both
        // together.
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 5, 6, 5);
        row->addWidget(menuText(text, 14, 1.0, this), 1);
        setAccessibleName(text);
    }
};

} // namespace

// The order of the tests decides: without permission the device list is not looked at, so an empty
// list then still reads "Permission required". `current` is not searched for in `devices`; its
// name is shown even when the list lacks it.
DeviceMenuLabel deviceMenuLabel(DeviceMenuKind kind, bool granted, const std::vector<Device>& devices,
                                const Device& current) {
    const bool microphone = kind == DeviceMenuKind::microphone;
    const std::string slash = microphone ? "mic.slash" : "video.slash";
    const double slashSize = microphone ? 14 : 13;
    using State = DeviceMenuLabel::State;
    if (!granted) {
        return {State::permissionMissing, slash, slashSize, "Permission required", false};
    }
    if (devices.empty()) {
        return {State::noDevices, slash, slashSize, microphone ? "No microphone found" : "No camera found",
                false};
    }
    if (current.id == Device::none.id) {
        // The 14.3 stays in the label's value, but `refreshLabel` rounds it to a 14-point pixmap.
        return {State::deviceOff, slash, microphone ? 14.3 : 13,
                microphone ? "Microphone Disabled" : "Camera Disabled", true};
    }
    return {State::deviceOn, microphone ? "mic" : "video", microphone ? 14.0 : 13.0, current.name, true};
}

// Reads the same three values per kind that the constructor observes. Another input added here
// needs an observer there, or the label goes stale.
DeviceMenuLabel deviceMenuLabel(DeviceMenuKind kind, const RecordingState& state) {
    if (kind == DeviceMenuKind::microphone) {
        return deviceMenuLabel(kind, state.microphoneGranted.get(), state.microphoneDevices.get(),
                               state.selectedMicrophoneDevice.get());
    }
    return deviceMenuLabel(kind, state.cameraGranted.get(), state.cameraDevices.get(),
                           state.selectedCameraDevice.get());
}

// Matched by id, so whatever name the no-device entry carries is ignored. The disable row appears
// only when the device list itself holds that entry.
std::string deviceRowText(DeviceMenuKind kind, const Device& device) {
    if (device.id == Device::none.id) {
        return kind == DeviceMenuKind::microphone ? "Disable Microphone" : "Disable Camera";
    }
    return device.name;
}

// Fixed points, not derived from where the control sits: if the layout moves, these must be
// changed by hand.
QPointF deviceMenuPosition(DeviceMenuKind kind) {
    return kind == DeviceMenuKind::microphone ? QPointF(16, 277) : QPointF(16, 245);
}

DeviceMenu::DeviceMenu(DeviceMenuKind kind, WidgetViewModel& model, std::shared_ptr<IdleControlsState> state,
                       IdleControlsEnvironment env, QWidget* parent)
    : QWidget(parent), kind_(kind), model_(model), state_(std::move(state)), env_(std::move(env)) {
    setObjectName(kind == DeviceMenuKind::microphone ? QStringLiteral("microphoneMenu")
                                                     : QStringLiteral("cameraMenu"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(24);

    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(fixedGap(2, label));
    icon_ = new QLabel(label);
    icon_->setAlignment(Qt::AlignCenter);
    // Both icons keep a 22-point slot; the camera's is the taller.
    icon_->setFixedSize(22, kind == DeviceMenuKind::microphone ? 20 : 22);
    row->addWidget(icon_);
    text_ = menuText(QString(), 13, 0.6, label);
    // Gives the text the same ink as the icon and the chevron.
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, labelInk());
    text_->setPalette(palette);
    row->addWidget(text_, 1);
    chevron_ = new QLabel(label);
    const QIcon chevron = IconProvider::icon("chevron.down");
    if (!chevron.isNull()) {
        chevron_->setPixmap(IconProvider::tinted(chevron, QSize(11, 11), labelInk()));
    }
    row->addWidget(chevron_);
    chevronGap_ = fixedGap(3, label);
    row->addWidget(chevronGap_);

    PanelMenu::Options options;
    options.manualPosition = deviceMenuPosition(kind);
    options.radius = 6;
    options.manager = env_.menuManager;
    options.mainExecutor = env_.mainExecutor;
    options.clock = env_.clock;
    menu_ = new PanelMenu(
        label, [this] { return makeContent(); }, options);
    menu_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* backdrop = new ClickThroughBackdrop(menu_);
    // The backdrop's constructor fixes its size in both directions, so the width has to be
    // released after it is built; otherwise the control would not stretch across the row.
    backdrop->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(backdrop);

    RecordingState& recording = model_.recordingState();
    // Generic because the three observables carry different types. The value passed is ignored, as
    // the label depends on all three together.
    auto refresh = [this](const auto&) {
        refreshLabel();
    };
    if (kind == DeviceMenuKind::microphone) {
        observers_.push_back(recording.microphoneGranted.observe(refresh));
        observers_.push_back(recording.microphoneDevices.observe(refresh));
        observers_.push_back(recording.selectedMicrophoneDevice.observe(refresh));
    } else {
        observers_.push_back(recording.cameraGranted.observe(refresh));
        observers_.push_back(recording.cameraDevices.observe(refresh));
        observers_.push_back(recording.selectedCameraDevice.observe(refresh));
    }
    observers_.push_back(hoverFlag().observe([this](const bool&) { update(); }));
    // The text was created empty, so the label is filled once here for the present state.
    refreshLabel();
}

DeviceMenu::~DeviceMenu() = default;

Observable<bool>& DeviceMenu::hoverFlag() const {
    return kind_ == DeviceMenuKind::microphone ? state_->isMicHovering : state_->isCameraHovering;
}

void DeviceMenu::refreshLabel() {
    DeviceMenuLabel label = deviceMenuLabel(kind_, model_.recordingState());
    const QIcon icon = IconProvider::icon(label.symbol);
    const int side = static_cast<int>(std::lround(label.symbolSize));
    // A missing icon clears the pixmap, so the symbol of an earlier state does not linger.
    icon_->setPixmap(icon.isNull() ? QPixmap() : IconProvider::tinted(icon, QSize(side, side), labelInk()));
    text_->setText(QString::fromStdString(label.text));
    text_->setAccessibleName(text_->text());
    chevron_->setVisible(label.chevron);
    // Hidden widgets take no room in the layout, so without a chevron the text runs to the edge.
    chevronGap_->setVisible(label.chevron);
    shown_ = std::move(label);
}

QWidget* DeviceMenu::makeContent() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 4, 8, 4);
    column->setSpacing(0);
    RecordingState& recording = model_.recordingState();
    const std::vector<Device> devices = kind_ == DeviceMenuKind::microphone
                                            ? recording.microphoneDevices.get()
                                            : recording.cameraDevices.get();
    // As wide as the longest row (names are cut beyond a limit), and never narrower than a menu panel.
    const QFontMetrics metrics(menuFont(content, 14));
    int widest = static_cast<int>(MenuPlacement::kMinimumWidth);
    for (const Device& device : devices) {
        // Text plus the column's margins (2 * 8) and the row's (2 * 6): a name 100 wide asks for
        // 128, while one of 400 would ask for 428 and is held to 360. The font size must match the
        // 14 used in `DeviceRow`.
        const int row =
            metrics.horizontalAdvance(QString::fromStdString(deviceRowText(kind_, device))) + 2 * 8 + 2 * 6;
        widest = std::max(widest, std::min(row, kMaximumPanelWidth));
    }
    content->setFixedWidth(widest);

    // The panel may outlive the controls (they go when a take starts): a row then does nothing.
    QPointer<DeviceMenu> self(this);
    for (std::size_t index = 0; index < devices.size(); ++index) {
        // Each action keeps its own copy, since the local list is gone by the time a row is
        // clicked.
        const Device device = devices[index];
        auto action = [self, device] {
            if (self) {
                self->choose(device);
            }
        };
        column->addWidget(new DeviceRow(QString::fromStdString(deviceRowText(kind_, device)),
                                        static_cast<std::int64_t>(index), action, env_.menuManager, content));
    }
    return content;
}

// The task captures copies and not `this`, so the switch does not depend on this menu still
// existing. The model must be owned by a `shared_ptr`, and both the executor and the menu manager
// must be set in the environment.
void DeviceMenu::choose(Device device) {
    std::shared_ptr<WidgetViewModel> model = model_.shared_from_this();
    PanelMenuManager* manager = env_.menuManager;
    const DeviceMenuKind kind = kind_;
    spawn(*env_.mainExecutor, [model, manager, kind, device]() -> Task<void> {
        // The panel goes first, so it is gone while the switch is still running.
        manager->dismiss();
        if (kind == DeviceMenuKind::microphone) {
            co_await model->selectMicrophone(device);
        } else {
            co_await model->selectCamera(device);
        }
    });
}

void DeviceMenu::paintEvent(QPaintEvent*) {
    // The plate is drawn by the parent and so lies behind the label; white at 26 of 255 is about a
    // tenth opaque.
    if (!hoverFlag().get()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 5, 5);
    painter.fillPath(plate, QColor(255, 255, 255, 26));
}

void DeviceMenu::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Setting the flag is enough, as its observer asks for the repaint. Moving onto a child widget
    // sends no leave event here, so the whole control counts as hovered.
    hoverFlag().set(true);
}

void DeviceMenu::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hoverFlag().set(false);
}

} // namespace qv
