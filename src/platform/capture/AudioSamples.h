#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/async/Clock.h"
#include "platform/capture/CaptureSession.h"
#include "platform/media/SampleBuffer.h"

namespace qv {

// An audio sample buffer of `frames` float32 frames of `channels` interleaved samples at `sampleRate`, the
// first captured at host time `firstFrame`: one timing entry whose duration is one frame. Nothing when the
// format cannot be described.
std::optional<SampleBuffer> makeFloatAudioSampleBuffer(const float* interleaved, std::size_t frames,
                                                       std::uint32_t channels, double sampleRate,
                                                       Clock::HostTime firstFrame);

// Per channel, the RMS and peak magnitude in dB of a float32 interleaved audio buffer (-160 dB for silence);
// empty for any other buffer.
std::vector<CaptureAudioChannelLevel> channelLevels(const SampleBuffer& sample);

} // namespace qv
