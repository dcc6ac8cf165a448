#pragma once

#include <memory>

namespace qv {

class AVFoundationWrapper;
class RecordingSampleSink;

/// Hands the frame bridge's camera buffers and microphone buffers (with their connection) on to the sample
/// sink, which decides what belongs to the take. The bridge holds the sink until its callbacks are cleared.
void routeFrameBridgeToSink(AVFoundationWrapper& bridge, std::shared_ptr<RecordingSampleSink> sink);

} // namespace qv
