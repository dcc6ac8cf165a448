/*
 * Provides the controller's audio side: both recorder factories finish at once with null, both
 * output calls finish with false, and one method hands the take's current state to the sample
 * sink.
 */
#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<std::shared_ptr<AudioFragmentRecorder>>
RecordingController::makeMicrophoneRecorder(std::filesystem::path, std::shared_ptr<RecordingManagerState>) {
    co_return nullptr;
}

Task<std::shared_ptr<AudioFragmentRecorder>>
RecordingController::makeSystemSoundRecorder(std::filesystem::path, std::shared_ptr<RecordingManagerState>) {
    co_return nullptr;
}

Task<bool> RecordingController::ensureAudioOutput() {
    co_return false;
}

Task<bool> RecordingController::reconnectAudio() {
    co_return false;
}

// The snapshot holds the values of this moment, so a recorder or pause state that changes later
// reaches the sink only through another call. Without a sink the method returns before it asks for
// the master clock.
void RecordingController::updateSampleSinkSnapshot() {
    if (!deps_.sampleSink) {
        return;
    }
    RecordingSampleSnapshot snapshot;
    snapshot.isRecording = isRecording_;
    snapshot.isPaused = isPaused_;
    snapshot.startTime = masterClock()->startTime();
    snapshot.pauseDuration = pauseDuration_;
    snapshot.cameraRecorder = cameraRecorder_;
    snapshot.micRecorder = audioRecorder_;
    snapshot.screenRecorder = screenRecorder_;
    snapshot.systemAudioRecorder = systemSoundRecorder_;
    deps_.sampleSink->publishSnapshot(std::move(snapshot));
}

} // namespace qv
