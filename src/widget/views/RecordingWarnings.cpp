/*
 * Feeds, chooses and draws what lies over the camera preview while a take records.
 * RecordingWarningObservers turns notifications into optional texts; RecordingOverlay observes
 * such texts in the view state, together with the session state and the pause flag. Each change
 * runs the same refresh(), which works out the result from current values and rebuilds the content
 * only when that result differs. Both classes keep references to the observables they are given,
 * so those must outlive them.
 */
#include "widget/views/RecordingWarnings.h"

#include "platform/async/Executor.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/views/SymbolView.h"
#include "widget/views/WidgetCameraViewState.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace qv {

// The order of the checks is the priority. A warning that loses is not cleared, so it appears once
// those above it are gone. Presence is what counts, not length: an empty string would still show,
// and only std::nullopt takes a warning away.
std::optional<RecordingWarning> activeRecordingWarning(const WidgetCameraViewState& state) {
    if (auto text = state.showMicWarning.get()) {
        return RecordingWarning{"mic.slash.circle.fill", *text};
    }
    if (auto text = state.showSlowStartWarning.get()) {
        return RecordingWarning{"hourglass.circle.fill", *text};
    }
    if (auto text = state.showCameraEffectsWarning.get()) {
        return RecordingWarning{"sparkles", *text};
    }
    return std::nullopt;
}

// Each callback holds its own copy of isRecording but only a reference to its observable, which
// must stay alive for as long as the tokens do.
RecordingWarningObservers::RecordingWarningObservers(
    NotificationCenter& center, Executor& mainExecutor, std::function<bool()> isRecording,
    Observable<std::optional<std::string>>& micWarning,
    Observable<std::optional<std::string>>& cameraEffectsWarning) {
    tokens_.push_back(
        center.addObserver(RecordingWarningNotification::cameraEffectsActive, mainExecutor,
                           [isRecording, &cameraEffectsWarning](const Notification& notification) {
                               // Asked at delivery, not at registration. A notification that comes
                               // outside a recording is dropped, whether it would set or clear the
                               // text, and is not kept for the next take.
                               if (!isRecording()) {
                                   return;
                               }
                               const auto& info = notification.userInfo;
                               // User info that is not an object takes end() as its result, so it
                               // counts as a missing key and clears the warning.
                               const auto found = info.is_object() ? info.find("warning") : info.end();
                               if (found != info.end() && found->is_string()) {
                                   cameraEffectsWarning.set(found->get<std::string>());
                               } else {
                                   cameraEffectsWarning.set(std::nullopt);
                               }
                           }));
    tokens_.push_back(center.addObserver(
        RecordingWarningNotification::micSendingInvalidData, mainExecutor,
        [isRecording, &micWarning](const Notification& notification) {
            if (!isRecording()) {
                return;
            }
            const auto& info = notification.userInfo;
            const auto found = info.is_object() ? info.find("invalid") : info.end();
            // Only a boolean true sets the warning; a missing key, a number, a string or false
            // clears it. The order matters: the iterator is read only after the test against
            // end(), and as a boolean only after its type is known.
            const bool invalid = found != info.end() && found->is_boolean() && found->get<bool>();
            micWarning.set(invalid ? std::optional<std::string>(kMicWarningText) : std::nullopt);
        }));
}

QWidget* makePausedNotice(QWidget* parent) {
    auto* notice = new QWidget(parent);
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(notice);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new SymbolView("pause.circle.fill", 24, Qt::white), 0, Qt::AlignHCenter);
    column->addWidget(verticalGap(10));
    column->addWidget(overlayText(QStringLiteral("Recording Paused"), 14, QFont::Medium));
    return notice;
}

QWidget* makePausedLine(QWidget* parent) {
    auto* notice = new QWidget(parent);
    notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new SymbolView("pause.circle.fill", 18, Qt::white), 0, Qt::AlignVCenter);
    row->addWidget(overlayText(QStringLiteral("Recording Paused"), 14, QFont::Medium), 0, Qt::AlignVCenter);
    return notice;
}

RecordingOverlay::RecordingOverlay(WidgetCameraViewState& state, RecordingState& recordingState,
                                   Observable<bool>& isPaused, QWidget* parent)
    : QWidget(parent), state_(state), recordingState_(recordingState), isPaused_(isPaused) {
    // Covers the children too, so clicks reach the controls that lie under the overlay.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ignores the value it is handed, so one callback fits observables of different types;
    // refresh() reads everything anew.
    const auto changed = [this](const auto&) {
        refresh();
    };
    observers_.push_back(recordingState_.observeSessionState(changed));
    observers_.push_back(isPaused_.observe(changed));
    observers_.push_back(state_.showMicWarning.observe(changed));
    observers_.push_back(state_.showSlowStartWarning.observe(changed));
    observers_.push_back(state_.showCameraEffectsWarning.observe(changed));
    // The observers report changes only, so the state at construction has to be taken up here.
    refresh();
}

void RecordingOverlay::refresh() {
    const SessionState::Kind kind = recordingState_.sessionState().kind;
    // Pausing keeps the session recording and sets the model's pause.
    const bool recording = kind == SessionState::Kind::recording;
    const bool paused = isPaused_.get();
    Shown shown = Shown::nothing;
    std::optional<RecordingWarning> warning;
    if (recording && paused) {
        shown = Shown::paused;
    } else if (recording) {
        // Looked up only while not paused. A take paused with a microphone warning shows the
        // notice alone, and the warning returns on resuming if its text is still set.
        warning = activeRecordingWarning(state_);
        shown = warning ? Shown::warning : Shown::nothing;
    }
    const bool inBand = shown == Shown::paused && noticeBand_.has_value();
    // Same kind, text and placement, so the content stays. Visibility and position are still
    // applied: the band may have moved, say from 40–80 to 50–90, and a new overlay with nothing to
    // show passes through here to be hidden.
    if (shown == shown_ && warning == warning_ && inBand == contentInBand_) {
        setVisible(shown_ != Shown::nothing);
        placeContent();
        return;
    }
    contentInBand_ = inBand;
    shown_ = shown;
    warning_ = std::move(warning);
    // Deleting the old content also takes it out of the column layout, so old and new content
    // never share the bubble.
    delete content_;
    content_ = nullptr;
    // Relies on the constructor having installed a QVBoxLayout; another layout type there would
    // make this cast invalid.
    auto* column = static_cast<QVBoxLayout*>(layout());
    if (shown_ == Shown::paused && contentInBand_) {
        // Placed by hand in the band; the rest of the bubble lies under other controls.
        content_ = makePausedLine(this);
        // A child created under a parent that is already visible stays hidden until shown, and
        // here no layout does that for it.
        content_->show();
    } else if (shown_ == Shown::paused) {
        content_ = makePausedNotice(this);
        column->addWidget(content_, 0, Qt::AlignVCenter);
    } else if (shown_ == Shown::warning) {
        content_ = new QWidget(this);
        auto* stack = new QVBoxLayout(content_);
        stack->setContentsMargins(20, 0, 20, 0);
        stack->setSpacing(0);
        stack->addWidget(new SymbolView(warning_->symbol, 24, Qt::white), 0, Qt::AlignHCenter);
        stack->addWidget(verticalGap(8));
        QLabel* text = overlayText(QString::fromStdString(warning_->text), 12, QFont::Normal);
        text->setWordWrap(true);
        stack->addWidget(text);
        column->addWidget(content_, 0, Qt::AlignVCenter);
    }
    setVisible(shown_ != Shown::nothing);
    placeContent();
    // The backdrop depends on shown_, so a change of state needs a repaint as well as new content.
    update();
}

void RecordingOverlay::setNoticeBand(std::optional<std::pair<int, int>> band) {
    if (band == noticeBand_) {
        return;
    }
    noticeBand_ = band;
    refresh();
}

// Centres the one-line notice at its preferred size, across the overlay's width and within the
// band's height. With a width of 240, a 150 by 20 notice and a band of 40 to 80, the middle is 60
// and the notice goes to (45, 50). Content held by the column layout is left alone.
void RecordingOverlay::placeContent() {
    if (!content_ || !contentInBand_ || !noticeBand_) {
        return;
    }
    const QSize size = content_->sizeHint();
    const int middle = (noticeBand_->first + noticeBand_->second) / 2;
    content_->setGeometry((width() - size.width()) / 2, middle - size.height() / 2, size.width(),
                          size.height());
}

void RecordingOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout does not manage the line in the band, so each new width has to centre it again.
    placeContent();
}

void RecordingOverlay::paintEvent(QPaintEvent*) {
    if (shown_ != Shown::warning) {
        return; // the paused notice has no backdrop
    }
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 128));
}

} // namespace qv
