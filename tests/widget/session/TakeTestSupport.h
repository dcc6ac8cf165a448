#pragma once

// The world of the recording controller's take tests: the controller world with a real project state and
// upload queue (in memory), a real backend client and a real, unstarted upload engine, all on the world's
// ManualExecutor and ManualClock, and a camera that runs with a session and an output attached. No screen is
// captured (camera-only takes) and no one is signed in.

#include "RecordingTestSupport.h"
#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "platform/base/NotificationCenter.h"
#include "platform/capture/CaptureSession.h"
#include "support/doubles/MockAudioController.h"
#include "widget/session/RecordingControllerTestSupport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::take_test {

using RemoteMessages = recording_test::RemoteCaptures;

class TakeWorld : public session_test::SessionWorld {
protected:
    RemoteMessages remote;
    /// The machine's thermal state as the controller reads it.
    std::atomic<int> thermal{0};
    NotificationCenter center;
    NotificationCenter workspace;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<APIService> api;
    std::shared_ptr<NetworkMonitor> network;
    std::shared_ptr<ProjectService> engine;
    std::shared_ptr<MockAudioController> simulatedMicrophone;

    void wire(RecordingControllerDependencies& deps) override;
    void unwire() override;

    /// Waits until a starting take waits for its first frames (its recorders are made and writing).
    void awaitFirstFrameBarrier();
    /// Starts a camera-only take and lets it go live (its first frame arrives, the count-in passes).
    TaskHandle<void> startLiveCameraTake();
    /// Hands the live take's camera recorder one frame, as the sink would.
    void appendCameraFrame();
    std::filesystem::path recordingsFolder() const { return home.path() / "Videos" / "Quorvia"; }
    std::vector<UploadPart> rows(const std::string& uuid);
    /// What the owner of a stuck teardown still does once it gets to it: finishes the take's recorders.
    void finishStuckTake();

private:
    std::size_t barriersSeen_ = 0;
};

} // namespace qv::take_test
