// The segmenting asset writer encoding 1080p30 screen-like video (H.264 at the FHD settings) from a raw NV12
// file, the same file and settings that bench/compare-media.sh gives the ffmpeg command line.
//
//   qv_media_bench --write-raw FILE SECONDS   writes the screen-like source
//   qv_media_bench --default-setting          prints the writer's own encoder setting as
//   THREADING:THREADS:LOOKAHEAD qv_media_bench [--setting=THREADING:THREADS:LOOKAHEAD] [--output=FILE]
//   [benchmark flags]
//       encodes $QV_MEDIA_BENCH_RAW (default /dev/shm/qv-media-bench.nv12) with that encoder setting
//       (default: the writer's own; THREADING is frames or slices), writing the segments one after another
//       into FILE

#include "platform/media/AssetWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// NV12 stores one luma byte per pixel, then one chroma pair per 2x2 block: 1920 x 1080 x 3 / 2 =
// 3,110,400 bytes a frame.
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 3 / 2;

// The default lies in shared memory, so the reads inside the timed loop do not wait on a disk
// there; a path from the environment may.
const char* rawPath() {
    const char* path = std::getenv("QV_MEDIA_BENCH_RAW");
    return path != nullptr ? path : "/dev/shm/qv-media-bench.nv12";
}

// A desktop: flat panels, rows of text-like detail, a window whose content scrolls, and a moving cursor.
int writeRaw(const char* path, int seconds) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint8_t> text(std::size_t(kWidth) * kHeight);
    // The fixed seed gives the same picture on each run, so results from separately written
    // sources can be compared.
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Text lines are 18 rows high with 6 blank rows between them (y 18 to 23 is the first
            // gap), and every 63 columns the last 7 stay blank as a word gap. The generator
            // advances only on glyph rows, so reordering the conditions below would change the
            // picture.
            const bool glyphRow = (y / 6) % 4 != 3;
            const bool ink = glyphRow && random() % 5 == 0 && (x / 7) % 9 != 8;
            text[std::size_t(y) * kWidth + x] = ink ? 40 : 230;
        }
    }
    // One buffer serves all frames. The luma loop rewrites every pixel, which also wipes the
    // previous frame's cursor.
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (int n = 0; n < seconds * kFps; ++n) {
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = frame.data() + std::size_t(y) * kWidth;
            for (int x = 0; x < kWidth; ++x) {
                std::uint8_t value;
                if (y < 40) {
                    value = 60; // menu bar
                } else if (x < 300) {
                    value = static_cast<std::uint8_t>(180 + (y / 30) % 2 * 20); // side bar
                } else if (x >= 400 && x < 1700 && y >= 100 && y < 1000) {
                    // The content moves up 3 rows a frame: in frame 10, row 100 shows text row
                    // 130. The text pattern repeats every 24 rows and 1080 is 45 x 24, so the wrap
                    // keeps the line spacing.
                    value = text[std::size_t((y + n * 3) % kHeight) * kWidth + x]; // a scrolling document
                } else {
                    // Diagonal bands 64 pixels wide with values from 120 to 135; x + y = 1000
                    // gives 15, hence 135.
                    value = static_cast<std::uint8_t>(120 + (x + y) / 64 % 16); // desktop
                }
                row[x] = value;
            }
        }
        // The moduli keep the 12x20 cursor inside the picture: it ends at column 1811 and row 1019
        // at most, so the memset below stays within the luma plane.
        const int cursorX = 300 + (n * 17) % 1500;
        const int cursorY = 100 + (n * 11) % 900;
        for (int y = cursorY; y < cursorY + 20; ++y) {
            std::memset(frame.data() + std::size_t(y) * kWidth + cursorX, 16, 12);
        }
        // Chroma follows luma directly, with two interleaved bytes per 2x2 block, so a row is
        // again kWidth bytes for half as many pairs. 128 is neutral grey; only the side bar is
        // tinted.
        std::uint8_t* chroma = frame.data() + std::size_t(kWidth) * kHeight;
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth / 2; ++x) {
                const bool sidebar = x * 2 < 300;
                chroma[std::size_t(y) * kWidth + x * 2] = sidebar ? 140 : 128;
                chroma[std::size_t(y) * kWidth + x * 2 + 1] = sidebar ? 110 : 128;
            }
        }
        std::fwrite(frame.data(), 1, frame.size(), out);
    }
    std::fclose(out);
    return 0;
}

// The encoder setting under test, at the source's size (the writer's own thread count follows the size).
qv::VideoOutputSettings gSetting = [] {
    qv::VideoOutputSettings setting;
    setting.width = kWidth;
    setting.height = kHeight;
    return setting;
}();
const char* gOutputPath = nullptr;

// Writes the form that parseSetting reads. The thread count is the one the writer resolves for
// this size, not the raw field.
std::string describe(const qv::VideoOutputSettings& setting) {
    return std::string(setting.encoderThreading == qv::VideoEncoderThreading::slices ? "slices" : "frames") +
           ":" + std::to_string(qv::videoEncoderThreadCount(setting)) + ":" +
           std::to_string(setting.encoderLookAheadFrames);
}

// Changes the setting only after every check has passed, so a refused text leaves it as it was.
// The width 15 in the format leaves room for the terminator in the 16-byte array.
bool parseSetting(const char* text, qv::VideoOutputSettings& setting) {
    char threading[16] = {};
    int threads = 0;
    int lookAhead = 0;
    if (std::sscanf(text, "%15[a-z]:%d:%d", threading, &threads, &lookAhead) != 3 || threads < 1 ||
        lookAhead < 0 || (std::strcmp(threading, "frames") != 0 && std::strcmp(threading, "slices") != 0)) {
        return false;
    }
    setting.encoderThreading = std::strcmp(threading, "slices") == 0 ? qv::VideoEncoderThreading::slices
                                                                     : qv::VideoEncoderThreading::frames;
    setting.encoderThreadCount = threads;
    setting.encoderLookAheadFrames = lookAhead;
    return true;
}

// Counts the output, and keeps it in a file when asked (as the command line writes its own).
struct Done : qv::AssetWriterDelegate {
    std::size_t bytes = 0;
    // Opened and closed by the benchmark; null means the output is only counted.
    FILE* file = nullptr;
    void assetWriterDidOutputSegmentData(qv::AssetWriter&, qv::Bytes data, qv::AssetSegmentType,
                                         const std::optional<qv::AssetSegmentReport>&) override {
        bytes += data.size();
        if (file != nullptr) {
            std::fwrite(data.data(), 1, data.size(), file);
        }
    }
};

// One iteration encodes the whole source through a new writer and waits for it to finish, so the
// time covers setup, reading the frames, encoding and the final flush.
void BM_AssetWriter1080p30(benchmark::State& state) {
    const int fd = open(rawPath(), O_RDONLY);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kFrameBytes)) {
        state.SkipWithError("no raw source: run bench/compare-media.sh or qv_media_bench --write-raw");
        return;
    }
    // A trailing partial frame is left out by the integer division. A 10 s source of 933,120,000
    // bytes gives 300 frames.
    const std::size_t frames = static_cast<std::size_t>(info.st_size) / kFrameBytes;
    std::size_t encoded = 0;
    for (auto _ : state) {
        auto delegate = std::make_shared<Done>();
        if (gOutputPath != nullptr && (delegate->file = std::fopen(gOutputPath, "wb")) == nullptr) {
            state.SkipWithError("the output file cannot be written");
            break;
        }
        auto writer = qv::AssetWriter::create(qv::AssetContentType::mpeg4);
        writer->setOutputFileTypeProfile(qv::FileTypeProfile::mpeg4AppleHLS);
        // 1200 ticks of 1/600 s make 2 s, or 60 frames a segment.
        writer->setPreferredOutputSegmentInterval(qv::MediaTime::make(1200, 600));
        writer->setInitialSegmentStartTime(qv::MediaTime::make(1200, 600));
        writer->setDelegate(delegate);
        qv::VideoOutputSettings settings = gSetting;
        settings.width = kWidth;
        settings.height = kHeight;
        // Rate and frame rate are the same for every setting under test, so runs differ only in
        // threading, thread count and look-ahead.
        settings.averageBitRate = 1'800'000;
        settings.expectedSourceFrameRate = kFps;
        auto input = std::make_shared<qv::AssetWriterInput>(qv::MediaType::video, settings);
        writer->add(input);
        if (!writer->startWriting()) {
            state.SkipWithError("the writer did not start");
            break;
        }
        qv::PixelBufferPool pool(qv::PixelFormat::nv12VideoRange, kWidth, kHeight, 12);
        const auto format =
            qv::FormatDescription::makeVideo(qv::PixelFormat::nv12VideoRange, {kWidth, kHeight});
        for (std::size_t n = 0; n < frames; ++n) {
            // Readiness is tested first in the wait below, so no pool buffer is taken while the
            // input has no room.
            std::shared_ptr<qv::PixelBuffer> image;
            // Offline: wait for room instead of dropping, as the command line does (a short sleep, as a
            // capture source would sit idle until its next frame).
            while (!input->isReadyForMoreMediaData() || !(image = pool.acquire())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A single read fills both planes, which is right only when rows have no padding and
            // chroma starts 2,073,600 bytes after luma, as in the file.
            if (image->bytesPerRow(0) != kWidth ||
                image->baseAddress(1) != image->baseAddress(0) + kWidth * kHeight) {
                state.SkipWithError("unexpected plane layout");
                // Leaves only the frame loop: the writer is still finished and the output file
                // closed below.
                break;
            }
            // The offset comes from the frame number, so each iteration starts at the first frame
            // without a seek.
            if (pread(fd, image->baseAddress(0), kFrameBytes, static_cast<off_t>(n * kFrameBytes)) !=
                static_cast<ssize_t>(kFrameBytes)) {
                state.SkipWithError("short read");
                break;
            }
            // Times are whole ticks of 1/30 s, so no rounding builds up: frame 45 is at 1.5 s.
            const qv::SampleTimingInfo timing{qv::MediaTime::make(1, kFps),
                                              qv::MediaTime::make(static_cast<std::int64_t>(n), kFps),
                                              qv::MediaTime::invalid()};
            input->append(*qv::SampleBuffer::createReadyWithImageBuffer(std::move(image), format, timing));
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        // The callback notifies while holding the lock, so this thread cannot leave the wait and
        // destroy the mutex and condition variable while they are in use. The flag covers a
        // callback that runs before the wait begins.
        writer->finishWriting([&] {
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished; });
        if (delegate->file != nullptr) {
            std::fclose(std::exchange(delegate->file, nullptr));
        }
        encoded += frames;
        // Bits over the length of the video, not over the encoding time: 2,250,000 bytes for 300
        // frames is 18,000 kbit in 10 s, or 1,800.
        state.counters["output_kbps"] = double(delegate->bytes) * 8 / 1000 / (double(frames) / kFps);
    }
    // Items are frames, so the reported rate is frames encoded per second; above 30 is faster than
    // real time.
    state.SetItemsProcessed(static_cast<std::int64_t>(encoded));
    state.SetLabel(describe(gSetting));
    close(fd);
}
// Wall time is used because this thread sleeps while it waits for room, which its CPU time would
// not show.
BENCHMARK(BM_AssetWriter1080p30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-raw") == 0) {
        return writeRaw(argv[2], std::atoi(argv[3]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--default-setting") == 0) {
        std::printf("%s\n", describe(gSetting).c_str());
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        // The lengths 10 and 9 are those of the prefixes, so the value starts right after the
        // equals sign.
        const bool setting = std::strncmp(argv[i], "--setting=", 10) == 0;
        const bool output = std::strncmp(argv[i], "--output=", 9) == 0;
        if (setting && !parseSetting(argv[i] + 10, gSetting)) {
            std::fprintf(stderr, "qv_media_bench: %s is not THREADING:THREADS:LOOKAHEAD\n", argv[i]);
            return 2;
        }
        if (output) {
            gOutputPath = argv[i] + 9;
        }
        // Takes the program's own flag out before the benchmark library parses the rest. The last
        // argument fills the gap, and stepping back makes the loop examine it too; the order of
        // the remaining flags may change.
        if (setting || output) {
            argv[i] = argv[argc - 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
