/*
 * Binds the frame bridge's two callbacks to the sample sink's handlers, with a shared pointer to
 * the sink captured in each.
 */
#include "widget/session/RecordingSampleWiring.h"

#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingSampleSink.h"

namespace qv {

void routeFrameBridgeToSink(AVFoundationWrapper& bridge, std::shared_ptr<RecordingSampleSink> sink) {
    // The connection is dropped here because the camera handler takes only the buffer.
    bridge.setOnVideoBuffer(
        [sink](const SampleBuffer& buffer, const std::shared_ptr<const CaptureConnection>&) {
            sink->handleCameraSample(buffer);
        });
    bridge.setOnAudioBuffer(
        [sink](const SampleBuffer& buffer, const std::shared_ptr<const CaptureConnection>& connection) {
            sink->handleMicSample(buffer, connection);
        });
}

} // namespace qv
