/*
 * Builds the settings page for recording and keeps its controls and the stored settings in step in
 * both directions. A user's choice is written to the page's UserSettings, and observers on the
 * same settings bring changes back to the controls. Two settings also decide which rows are
 * visible, and the notification permission decides whether one switch can be used. The observer
 * tokens sit in tokens_, which the destructor empties first, because the callbacks hold pointers
 * to the page or its widgets.
 */
#include "settings/RecordingView.h"

#include "core/api/URLText.h"
#include "coreui/Palette.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace qv {
namespace {

constexpr const char* kCameraOnText =
    "On: the camera is its own track, so a layout can place and resize it afterwards";
constexpr const char* kCameraOffText =
    "Off: the camera is burned into the video where you drag the bubble, and layouts can't move it";

/// A pop-up picker of integer choices bound to `setting`; a stored value that matches no choice selects none.
QComboBox* integerPicker(Setting<std::int64_t>& setting,
                         const std::vector<std::pair<std::string, std::int64_t>>& choices,
                         std::vector<ObserverToken>& tokens) {
    auto* picker = new QComboBox;
    picker->setMaximumWidth(75);
    for (const auto& [label, value] : choices) {
        // Stored as qlonglong, the same type that findData is given below, so the values compare
        // as numbers.
        picker->addItem(QString::fromStdString(label), QVariant::fromValue<qlonglong>(value));
    }
    auto select = [picker](std::int64_t value) {
        // findData gives -1 for an unknown value and setCurrentIndex(-1) clears the choice: a
        // stored count-in of 7 shows an empty picker instead of a wrong number.
        picker->setCurrentIndex(picker->findData(QVariant::fromValue<qlonglong>(value)));
    };
    select(setting.get());
    // activated fires for a user's choice but not for setCurrentIndex, so select never writes back
    // to the setting. The setting is held by reference and must exist for as long as the picker
    // can be used.
    QObject::connect(picker, &QComboBox::activated, picker,
                     [picker, &setting](int index) { setting.set(picker->itemData(index).toLongLong()); });
    tokens.push_back(setting.observe([select](const std::int64_t& value) { select(value); }));
    return picker;
}

} // namespace

// Encoding keeps characters such as & or # in the identifier from being read as part of the URL's
// structure.
std::string notificationSettingsURL(const std::string& bundleIdentifier) {
    return "x-apple.systempreferences:com.apple.preference.notifications?id=" +
           percentEncodeComponent(bundleIdentifier);
}

const std::vector<std::pair<std::string, std::int64_t>>& RecordingView::countInChoices() {
    static const std::vector<std::pair<std::string, std::int64_t>> choices = {
        {"None", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}};
    return choices;
}

const std::vector<std::pair<std::string, std::int64_t>>& RecordingView::autoFadeChoices() {
    static const std::vector<std::pair<std::string, std::int64_t>> choices = {
        {"Off", 0}, {"3s", 3}, {"5s", 5}, {"10s", 10}, {"15s", 15}, {"30s", 30}};
    return choices;
}

RecordingView::RecordingView(SettingsEnvironment env, QWidget* parent)
    : SettingsPage(parent), environment_(env.resolved()),
      settings_(std::make_unique<UserSettings>(environment_.userSettings())) {
    // Both pointers are dereferenced here; resolved() has already put defaults in where they were
    // null.
    notifications_ = NotificationSettings::make(environment_.authorizeNotifications,
                                                *environment_.mainExecutor, *environment_.center);
    UserSettings& s = *settings_;

    addHeading("Before recording");
    countIn_ = integerPicker(s.countIn, countInChoices(), tokens_);
    addRow("clock", 18, "Count-in time", countIn_);
    addGap();

    addHeading("During recording");
    addRow("folder.circle", 18, "Hide desktop icons & folders from recording",
           bindToggle(s.hideDesktopIcons));
    auto* sound = addRow("speaker.wave.2", 18, "Record System Sound", bindToggle(s.systemSound));
    QColor linkColour = Palette::section();
    linkColour.setAlphaF(0.3);
    // Passing both strings in one arg call fills them in together, so a percent sign in the URL is
    // not taken for a place marker.
    sound->setSecondLine(
        QStringLiteral("<a href=\"%1\" style=\"color: %2;\">Read about system sound and how "
                       "it works</a>")
            .arg(QString::fromLatin1(kSystemSoundHelpURL), QStringLiteral("rgba(%1, %2, %3, %4)")
                                                               .arg(linkColour.red())
                                                               .arg(linkColour.green())
                                                               .arg(linkColour.blue())
                                                               .arg(linkColour.alpha())));
    sound->secondLine()->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    QObject::connect(sound->secondLine(), &QLabel::linkActivated, this,
                     [open = environment_.openURL](const QString& url) { open(url.toStdString()); });
    addRow("cursorarrow.slash", 18, "Hide mouse cursor", bindToggle(s.hideCursor))
        ->setSecondLine(QStringLiteral("Don't show the cursor in the recorded video"));
    // No Linux camera stack pans or crops the picture, so the Center Stage switch would change nothing here.
    addRow("doc.text.below.ecg", 18, "Track anonymous Mouse and Keyboard activity", bindToggle(s.logEvents))
        ->setSecondLine(QStringLiteral("Used to enhance video editing & effects"));
    addRow("pencil.and.scribble", 18, "Annotation tool", bindToggle(s.annotationEnabled))
        ->setSecondLine(QStringLiteral("Draw on screen while recording"));
    autoFade_ = integerPicker(s.annotationAutoFade, autoFadeChoices(), tokens_);
    autoFadeRow_ = addRow("pencil.and.scribble", 18, "Annotation auto-fade", autoFade_);
    autoFadeRow_->setSecondLine(QStringLiteral("Strokes fade after the selected duration"));
    // The second line is left out here because updateConditionalRows sets it at the end of the
    // constructor.
    separatelyRow_ =
        addRow("camera.badge.ellipsis", 18, "Record camera separately", bindToggle(s.recordCameraSeparately));

    auto* shapeControl = new QWidget;
    shapeControl->setMaximumWidth(160);
    auto* shapeLayout = new QHBoxLayout(shapeControl);
    shapeLayout->setContentsMargins(0, 0, 0, 0);
    shapeLayout->setSpacing(0);
    shapes_ = new QButtonGroup(shapeControl);
    shapes_->setExclusive(false); // a stored shape that matches neither selects neither
    const std::vector<std::pair<QString, std::string>> shapeChoices = {{"Squircle", "squircle"},
                                                                       {"Circle", "circle"}};
    for (std::size_t i = 0; i < shapeChoices.size(); ++i) {
        auto* button = new QPushButton(shapeChoices[i].first);
        button->setCheckable(true);
        shapeLayout->addWidget(button);
        shapes_->addButton(button, static_cast<int>(i));
    }
    // shapeChoices is copied in, since this function lives on in the observer and the click
    // handler after the constructor returns.
    auto selectShape = [this, shapeChoices](const std::string& shape) {
        for (std::size_t i = 0; i < shapeChoices.size(); ++i) {
            shapes_->button(static_cast<int>(i))->setChecked(shapeChoices[i].second == shape);
        }
    };
    selectShape(s.cameraBubbleShape.get());
    // In a non-exclusive group a click on the checked button unchecks it. Clicking Circle while
    // "circle" is stored therefore stores "circle" again, and selectShape checks the button once
    // more, even if the setting reports no change.
    QObject::connect(shapes_, &QButtonGroup::idClicked, this, [this, shapeChoices, selectShape](int id) {
        settings_->cameraBubbleShape.set(shapeChoices[static_cast<std::size_t>(id)].second);
        selectShape(settings_->cameraBubbleShape.get());
    });
    tokens_.push_back(s.cameraBubbleShape.observe(selectShape));
    shapeRow_ = addRow("circle.square", 18, "Camera shape", shapeControl);
    shapeRow_->setSecondLine(QStringLiteral("Shape of the in-frame camera bubble"));
    addGap();

    addHeading("After recording");
    addRow("list.clipboard", 18, "Copy link to Clipboard", bindToggle(s.shareToClipboard))
        ->setTitleIndent(10);
    SwitchToggle* notify = bindToggle(s.notifyOnCompletion);
    auto* notifyRow = addRow("bell.circle", 18, "Notify me", notify);
    manage_ = new QPushButton(QStringLiteral("Manage Permissions"));
    notifyRow->addAfterText(manage_, 20);
    QObject::connect(manage_, &QPushButton::clicked, this, [this] {
        // Without an identifier there is no URL to build, so the click does nothing.
        if (environment_.bundleIdentifier) {
            environment_.openURL(notificationSettingsURL(*environment_.bundleIdentifier));
        }
    });
    addRow("square.and.arrow.up.circle", 18, "Open link in browser", bindToggle(s.openShareUrl));
    finish();

    // Sets the starting state; the observer below takes care of later changes.
    notify->setEnabled(notifications_->hasNotificationPermissions.get());
    // A key missing from the store counts as off, so a grant does not turn on a preference that
    // was never stored.
    tokens_.push_back(notifications_->hasNotificationPermissions.observe([this, notify](const bool& allowed) {
        notify->setEnabled(allowed);
        // Revoked: the preference goes off. Granted: what is stored now counts (off stays off).
        settings_->notifyOnCompletion.set(
            allowed ? settings_->defaults().boolValue("notifyOnCompletion").value_or(false) : false);
    }));
    tokens_.push_back(s.annotationEnabled.observe([this](const bool&) { updateConditionalRows(); }));
    tokens_.push_back(s.recordCameraSeparately.observe([this](const bool&) { updateConditionalRows(); }));
    // Must come after the rows have been created, since it uses their pointers unchecked.
    updateConditionalRows();
}

RecordingView::~RecordingView() {
    tokens_.clear();
}

// Finds a switch by its setting's key; the result is null for a key that bindToggle has not
// recorded.
SwitchToggle* RecordingView::toggle(const std::string& key) const {
    for (const auto& [name, control] : toggles_) {
        if (name == key) {
            return control;
        }
    }
    return nullptr;
}

// Also records the switch under its key so that toggle() can find it; the pickers and the shape
// buttons are not in that list.
SwitchToggle* RecordingView::bindToggle(Setting<bool>& setting) {
    SwitchToggle* control = boundSwitch(setting, tokens_);
    toggles_.emplace_back(setting.key(), control);
    return control;
}

// With annotation on and separate recording off, both the auto-fade and the shape row show;
// turning separate recording on hides the shape row and swaps the explanation to the "On" text.
void RecordingView::updateConditionalRows() {
    autoFadeRow_->setVisible(settings_->annotationEnabled.get());
    shapeRow_->setVisible(!settings_->recordCameraSeparately.get());
    separatelyRow_->setSecondLine(
        QString::fromLatin1(settings_->recordCameraSeparately.get() ? kCameraOnText : kCameraOffText));
}

// Refreshes the permission each time the page is shown, as it may have been changed outside the
// program meanwhile.
void RecordingView::showEvent(QShowEvent* event) {
    SettingsPage::showEvent(event);
    notifications_->refreshAuthorization();
}

} // namespace qv
