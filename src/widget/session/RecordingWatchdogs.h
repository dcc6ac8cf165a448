#pragma once

// The judgements of the recording controller's watchdogs, kept apart from the tasks that run them so that
// each verdict and diagnostic line can be checked on its own.

#include "core/foundation/StorageDiagnostics.h"
#include "core/recording/SampleBufferPool.h"
#include "core/recording/SegmentHandOff.h"
#include "platform/async/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The recorded streams the parts-flow check watches, in the order it tests them.
enum class PartsFlowStream { screen, camera, microphone, systemAudio };

/// One recorder's flow as the check reads it.
struct StreamFlow {
    PartsFlowStream stream;
    FlowSnapshot flow;
};

/// Why a take is to be stopped: the stream, the text the user is shown and the detail for the log.
struct PartsFlowVerdict {
    PartsFlowStream stream;
    std::string message;
    std::string detail;
};

/// "screen", "camera", "microphone", "system audio".
std::string partsFlowStreamName(PartsFlowStream stream);

/// The first stream, in the order screen, camera, microphone, system audio, whose writer stalled (frames came
/// in the last 6 s but no segment was written for more than 12 s) or, for the camera and the microphone,
/// whose source starved (no frame for more than 12 s); none when every stream flows. Ages are measured on the
/// continuous clock at `now`, so a change of the wall clock cannot fake or hide a stall.
std::optional<PartsFlowVerdict> checkPartsFlow(const std::vector<StreamFlow>& streams,
                                               Clock::ContinuousTime now);

/// The diagnostic line of the sample-buffer pool's statistics.
std::string bufferPoolStatisticsLine(const SampleBufferPool::Statistics& statistics);

/// The machine facts the storage line reports beside the volume.
struct MachineFacts {
    std::uint64_t physicalMemory = 0;
    bool isLowMemory = false;
    bool isAppleSilicon = false;
    int thermalState = 0;
    bool isLowPowerMode = false;

    static MachineFacts current();
};

/// The warning logged after a screen failure: the recording volume's space and the machine's state.
std::string screenFailureStorageLine(const StorageDiagnostics& storage, const MachineFacts& machine);

} // namespace qv
