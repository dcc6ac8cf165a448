#pragma once

#include "widget/session/RecordingControllerProtocol.h"

namespace qv {

/// A recording controller that records nothing: every start succeeds at once, stop and cancel succeed, and
/// nothing is ever captured. Nothing in the program creates one.
class MockRecordingController final : public RecordingControllerProtocol {
public:
    Task<void> ensureCameraOutput() override;
    Task<bool> ensureAudioOutput() override;
    Task<bool> runPreflightChecks() override;
    Task<void> startRecording(CaptureSpec spec,
                              std::optional<Clock::ContinuousTime> countInStartedAt) override;
    Task<void> startCameraRecording() override;
    Task<bool> stopRecording() override;
    Task<void> ensureStopped() override;
    Task<bool> cancelRecording() override;
    Task<void> pauseRecording() override;
    Task<void> resumeRecording() override;
    Task<void> restartRecording() override;
    Task<void> refreshContentFilter() override;
    Task<std::optional<Rect>> recordingBounds() override;
    Task<std::optional<std::uint32_t>> keyDisplayId() override;
    void updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) override;
    Task<bool> reconnectAudio() override;
    bool failedToDetectAudio() const override { return false; }

    using RecordingControllerProtocol::startRecording;
};

} // namespace qv
