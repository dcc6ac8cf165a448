#pragma once

// The one notice the camera bubble shows outside a take: what most needs the user's attention, with one
// button to deal with it. In order of precedence: signed out, a new release, uploads running, uploads
// waiting for the network, the camera permission, the microphone permission.

#include "coreui/WindowID.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/async/WeakToken.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace qv {

class Executor;
class NetworkMonitor;
class RecordingState;
class SQLiteService;
class UpdateState;
class WidgetViewModel;
struct WidgetCameraViewState;

enum class WidgetNotice { signIn, update, uploading, pending, cameraPermission, microphonePermission };

/// What decides the notice.
struct WidgetNoticeInputs {
    bool validToken = true;
    bool isTakeInProgress = false;
    bool hasUpdateManager = false;
    bool isUpdateAvailable = false;
    std::int64_t pendingCount = 0;
    bool uploadIndicatorVisible = false;
    bool hasNetworkMonitor = false;
    bool hasUsableInterface = false;
    bool cameraGranted = true;
    bool microphoneGranted = true;
};

/// The first notice whose condition holds, or none.
std::optional<WidgetNotice> chooseWidgetNotice(const WidgetNoticeInputs& inputs);

/// What the notices read and call. Members marked optional may be left empty.
struct WidgetNoticeEnvironment {
    WidgetCameraViewState* state = nullptr;         // required
    std::shared_ptr<RecordingState> recordingState; // required
    Observable<bool>* isPaused = nullptr;           // required
    std::shared_ptr<SQLiteService> sqliteService;   // required
    /// The signed-in flag (APIService::TokenState::shared().validToken when null).
    Observable<bool>* validToken = nullptr;
    std::shared_ptr<NetworkMonitor> networkMonitor; // optional: uploads then show as pending
    std::shared_ptr<UpdateState> updateManager;     // optional: no update notice
    /// Opens the website's sign-in page; optional ("Sign in" then does nothing).
    std::function<Task<void>()> openLoginPage;
    /// Opens the program's window with that identifier (optional), then `focusWindow` (qv::focusWindow).
    std::function<void(WindowID)> openWindow;
    std::function<void(WindowID)> focusWindow;
    std::function<void()> openCameraPrivacySettings;     // optional
    std::function<void()> openMicrophonePrivacySettings; // optional
    Executor* mainExecutor = nullptr;                    // MainExecutor::get()
    Clock* clock = nullptr;                              // Clock::current()

    /// The environment of the widget's view model: its queue, network monitor, sign-in page and privacy
    /// panes; `updateManager` and `openWindow` as the application hands them to the widget.
    static WidgetNoticeEnvironment forModel(WidgetViewModel& model, WidgetCameraViewState& state,
                                            std::shared_ptr<UpdateState> updateManager,
                                            std::function<void(WindowID)> openWindow);
};

/// The notice stack: rebuilt when the notice to show changes; a change that keeps the same notice updates
/// its label, colours and enabled state in place (the uploading notice's refresh keeps running). Empty
/// (no children, zero height) when no notice applies. Main thread.
class WidgetNoticeStack final : public QWidget {
public:
    /// The uploading notice re-reads the queue's counters this often while its button is on screen.
    static constexpr Clock::Duration kRefreshInterval = std::chrono::seconds(10);
    /// One turn of the uploading notice's icon.
    static constexpr int kTurnMilliseconds = 1500;

    explicit WidgetNoticeStack(WidgetNoticeEnvironment environment, QWidget* parent = nullptr);
    ~WidgetNoticeStack() override;

    std::optional<WidgetNotice> notice() const { return notice_; }
    /// The shown notice's title and button (null without a notice).
    QLabel* title() const { return title_; }
    QWidget* button() const { return button_; }
    /// The label text of the shown notice's button.
    QString buttonText() const;
    /// The uploading icon's turn (null unless the uploading notice shows).
    QVariantAnimation* rotation() const { return rotation_; }

    WidgetNoticeInputs inputs() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void changed();
    void rebuild();
    void updateInPlace();
    void startRefresh();
    void stopRefresh();
    void runAction(WidgetNotice notice);

    WidgetNoticeEnvironment env_;
    std::optional<WidgetNotice> notice_;
    QWidget* content_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* button_ = nullptr;
    QPushButton* pressable_ = nullptr;
    QLabel* buttonLabel_ = nullptr;
    QWidget* spinner_ = nullptr;
    QVariantAnimation* rotation_ = nullptr;
    std::optional<TaskHandle<void>> refresh_;
    std::vector<ObserverToken> observers_;
    WeakToken alive_;
};

} // namespace qv
