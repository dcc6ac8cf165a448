#pragma once

#include <functional>
#include <memory>

#include "platform/base/Error.h"
#include "platform/capture/StreamConfiguration.h"
#include "platform/media/SampleBuffer.h"

namespace qv {

/// The system sound a capture stream delivers with its frames when the configuration asks for it: the default
/// output's sound, 48 kHz stereo float, stamped on the host clock.
///
/// start() begins delivery, or throws qv::Error when the sound cannot be recorded: `onSample` is called on a
/// thread of the source for every buffer, `onError` once when the source fails for good (no sample follows).
/// stop() ends delivery; no callback runs after it returns. Neither is called from inside the callbacks.
class SystemSoundSource {
public:
    virtual ~SystemSoundSource() = default;
    virtual void start(std::function<void(const SampleBuffer&)> onSample,
                       std::function<void(const Error&)> onError) = 0;
    virtual void stop() = 0;
};

/// Makes the sound source of one stream; null when the configuration's sound cannot be captured.
using SystemSoundSourceFactory =
    std::function<std::unique_ptr<SystemSoundSource>(const StreamConfiguration&)>;

} // namespace qv
