// The sample sink's cost per buffer, as a take at 1080p30 with 48 kHz microphone and system sound sees it:
// the routing decision, the delivery run, the drift updates, the detection and metering bookkeeping and the
// channel probe, with appends that do nothing (the recorders' own cost is measured in RetimingBench).
//
//   build/default/bench/qv_session_bench --benchmark_repetitions=5

#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/base/UserDefaults.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "support/doubles/FakeAssetWriter.h"
#include "widget/session/RecordingSampleSink.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace qv {
namespace {

// Stands at the end of the sink's delivery path. It only keeps the compiler from dropping the
// buffer and leaves the recorder untouched, so the measured time stays with the sink.
class DiscardingAppender final : public RecorderAppender {
public:
    void appendVideo(FragmentRecorder&, const SampleBuffer& buffer, MediaTime, MediaTime,
                     AssetType) override {
        benchmark::DoNotOptimize(buffer);
    }
    void appendAudio(AudioFragmentRecorder&, const SampleBuffer& buffer, MediaTime, MediaTime, AssetType,
                     MediaTime) override {
        benchmark::DoNotOptimize(buffer);
    }
};

// The device ID has to match the one passed to setDetected in Take, or the stored stereo result
// would belong to another microphone.
class LevelsConnection final : public CaptureConnection {
public:
    std::string deviceUniqueID() const override { return "bench-mic"; }
    // Builds a new two-entry vector on each call, so a caller that reads the levels per buffer
    // pays for that allocation too.
    std::vector<CaptureAudioChannelLevel> audioChannels() const override { return {{-20, -20}, {-21, -21}}; }
};

// Carries one timing entry and no image: index 1 gives a presentation time of 1/30 s.
SampleBuffer frame(std::int64_t index) {
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(index, 30), MediaTime::invalid()};
    return *SampleBuffer::create(nullptr, 1, {timing});
}

SampleBuffer audio(std::int64_t index) {
    // 10 ms of 48 kHz interleaved float stereo.
    static const auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    // 480 frames of 2 channels at 4 bytes each make 3,840 bytes.
    std::vector<std::uint8_t> bytes(480 * 2 * sizeof(float));
    const float loud = 0.25f;
    // The index is a byte offset that moves one float at a time. Copying with memcpy writes 960
    // samples of 0.25 without treating the byte storage as a float array.
    for (std::size_t i = 0; i < bytes.size(); i += sizeof(float)) {
        std::memcpy(bytes.data() + i, &loud, sizeof(float));
    }
    // The duration is that of a single frame, while the start moves by a whole buffer: index 3
    // starts at 1440/48000 s, or 30 ms, exactly where index 2 ends.
    SampleTimingInfo timing{MediaTime::make(1, 48'000), MediaTime::make(index * 480, 48'000),
                            MediaTime::invalid()};
    return *SampleBuffer::createAudio(format, std::move(bytes), 480, timing);
}

// Member order matters here. The sink is given a raw pointer to the defaults, so these must be
// declared first: they are then built before the sink and destroyed after it.
struct Take {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    RecordingSampleSink sink{std::make_shared<DiscardingAppender>(), defaults.get()};
    std::shared_ptr<FakeAssetWriter> writer = std::make_shared<FakeAssetWriter>();
    std::shared_ptr<FragmentRecorder> screen;
    std::shared_ptr<AudioFragmentRecorder> mic;
    std::shared_ptr<AudioFragmentRecorder> system;
    std::shared_ptr<const CaptureConnection> connection = std::make_shared<LevelsConnection>();

    Take() {
        RecorderOptions options;
        // Captures this, so a Take must not be moved or copied while its recorders may still call
        // the factory. The heap object in sharedTake keeps one address.
        options.writerFactory = [this](AssetContentType) {
            return writer;
        };
        FragmentRecorder::Parameters video;
        screen = FragmentRecorder::make(video, options);
        AudioFragmentRecorder::Parameters sound;
        mic = AudioFragmentRecorder::make(sound, options);
        // Set only after the microphone recorder is made, so that one is created with the default
        // type and only the second with system sound.
        sound.recordingType = RecordingType::systemSound;
        system = AudioFragmentRecorder::make(sound, options);
        RecordingSampleSnapshot snapshot;
        snapshot.isRecording = true;
        snapshot.startTime = MediaTime::zero();
        snapshot.pauseDuration = MediaTime::zero();
        snapshot.screenRecorder = screen;
        snapshot.micRecorder = mic;
        snapshot.systemAudioRecorder = system;
        // Published last, once all three recorders are in the snapshot.
        sink.publishSnapshot(snapshot);
        // The microphone was probed in an earlier take; the steady state skips the probe.
        AudioChannelPreference::setDetected(AudioChannelDetection::stereo, "bench-mic", *defaults);
    }
};

// One take for every benchmark, kept to the end of the process.
Take& sharedTake() {
    // Created on first use and not deleted, so no destructor runs at exit. State kept by the sink
    // carries over from one benchmark to the next.
    static Take* take = new Take;
    return *take;
}

void BM_ScreenFrame(benchmark::State& state) {
    Take& take = sharedTake();
    // The same buffer is delivered each time, so its timestamp stays at 1/30 s and building it is
    // not timed.
    const SampleBuffer buffer = frame(1);
    for (auto _ : state) {
        take.sink.handleScreenSample(buffer, StreamOutputType::screen, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenFrame);

void BM_MicrophoneBuffer(benchmark::State& state) {
    Take& take = sharedTake();
    const SampleBuffer buffer = audio(1);
    for (auto _ : state) {
        // Passes the connection whose ID is already stored as stereo, which keeps the channel
        // probe out of the steady-state figure.
        take.sink.handleMicSample(buffer, take.connection);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MicrophoneBuffer);

void BM_SystemSoundBuffer(benchmark::State& state) {
    Take& take = sharedTake();
    std::int64_t index = 0;
    // 1,000 buffers of 10 ms are built before the loop, giving 10 s of advancing timestamps
    // without timing their allocation.
    std::vector<SampleBuffer> buffers;
    for (int i = 0; i < 1000; ++i) {
        buffers.push_back(audio(i));
    }
    for (auto _ : state) {
        // The modulo wraps after the last buffer: index 999 starts at 9.99 s and index 1000 is the
        // buffer at 0 again.
        take.sink.handleScreenSample(buffers[index++ % buffers.size()], StreamOutputType::audio, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemSoundBuffer);

// One second of a take: 30 screen frames, 100 microphone and 100 system-sound buffers.
void BM_OneSecondOfATake(benchmark::State& state) {
    Take& take = sharedTake();
    const SampleBuffer video = frame(1);
    std::vector<SampleBuffer> sound;
    for (int i = 0; i < 100; ++i) {
        sound.push_back(audio(i));
    }
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            // Each step stands for 10 ms. Remainders 0, 1 and 2 pass, so 3 of every 10 steps
            // deliver a frame, which makes 30 over the 100 steps.
            if (i % 10 < 3) {
                take.sink.handleScreenSample(video, StreamOutputType::screen, nullptr);
            }
            take.sink.handleMicSample(sound[i], take.connection);
            take.sink.handleScreenSample(sound[i], StreamOutputType::audio, nullptr);
        }
    }
    // 30 + 100 + 100 buffers per iteration, so the item rate counts buffers as in the
    // single-stream benchmarks. Change it together with the loop above.
    state.SetItemsProcessed(state.iterations() * 230);
}
BENCHMARK(BM_OneSecondOfATake);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
