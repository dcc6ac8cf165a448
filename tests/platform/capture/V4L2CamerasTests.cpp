#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "CaptureTestSupport.h"
#include "platform/capture/CameraFrameConverter.h"
#include "platform/capture/V4L2Cameras.h"
#include "support/TempDir.h"

namespace qv {
namespace {

// A YUYV frame whose luma rises with the column (16 + 3x) over constant chroma; rows `stride` bytes apart
// (0: no padding), the last one ending the vector.
std::vector<std::uint8_t> yuyvFrame(int width, int height, std::uint8_t u, std::uint8_t v, int stride = 0) {
    const std::size_t rowBytes = stride > 0 ? static_cast<std::size_t>(stride) : std::size_t(width) * 2;
    std::vector<std::uint8_t> frame(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            std::uint8_t* pair = frame.data() + rowBytes * y + static_cast<std::size_t>(x) * 2;
            pair[0] = static_cast<std::uint8_t>(16 + 3 * x);
            pair[1] = u;
            pair[2] = static_cast<std::uint8_t>(16 + 3 * (x + 1));
            pair[3] = v;
        }
    }
    return frame;
}

// A JPEG frame as a webcam sends it (4:2:2, full range): the left half luma `left`, the right half `right`.
std::vector<std::uint8_t> mjpegFrame(int width, int height, std::uint8_t left, std::uint8_t right) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = {1, 30};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 2;
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = context->pix_fmt;
    frame->quality = context->global_quality;
    av_frame_get_buffer(frame, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = x < width / 2 ? left : right;
        }
        for (int x = 0; x < width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = 128;
            frame->data[2][y * frame->linesize[2] + x] = 128;
        }
    }
    AVPacket* packet = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(context, frame), 0);
    EXPECT_EQ(avcodec_receive_packet(context, packet), 0);
    std::vector<std::uint8_t> bytes(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return bytes;
}

TEST(CameraFrameConverterTests, YuyvBecomesNV12WithTheSameLumaAndChroma) {
    CameraFrameConverter converter(CameraFrameConverter::kYUYV, 64, 32);
    const auto image = converter.convert(yuyvFrame(64, 32, 90, 200));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelFormat(), PixelFormat::nv12VideoRange);
    for (int y : {0, 17, 31}) {
        for (int x : {0, 1, 30, 63}) {
            EXPECT_NEAR(image->baseAddress(0)[y * image->bytesPerRow(0) + x], 16 + 3 * x, 1) << x << "," << y;
        }
    }
    for (int x : {0, 20, 31}) {
        EXPECT_NEAR(image->baseAddress(1)[5 * image->bytesPerRow(1) + 2 * x], 90, 1);
        EXPECT_NEAR(image->baseAddress(1)[5 * image->bytesPerRow(1) + 2 * x + 1], 200, 1);
    }
}

TEST(CameraFrameConverterTests, MjpegIsDecodedAndScaledFromFullToVideoRange) {
    CameraFrameConverter converter(CameraFrameConverter::kMJPEG, 320, 240);
    const auto image = converter.convert(mjpegFrame(320, 240, 200, 50));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 320);
    const auto luma = [&](int x, int y) {
        return image->baseAddress(0)[y * image->bytesPerRow(0) + x];
    };
    // Full-range 200 and 50 in video range: 16 + v * 219 / 255.
    EXPECT_NEAR(luma(40, 120), 188, 3);
    EXPECT_NEAR(luma(280, 120), 59, 3);
    EXPECT_NEAR(image->baseAddress(1)[60 * image->bytesPerRow(1) + 40], 128, 2);
}

TEST(CameraFrameConverterTests, DamagedFramesAndAnExhaustedPoolGiveNoImage) {
    CameraFrameConverter yuyv(CameraFrameConverter::kYUYV, 64, 32, 0, 2);
    auto frame = yuyvFrame(64, 32, 128, 128);
    EXPECT_FALSE(yuyv.convert(std::span(frame).first(frame.size() - 1)));
    auto first = yuyv.convert(frame);
    auto second = yuyv.convert(frame);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(yuyv.convert(frame)); // both buffers still held downstream
    first.reset();
    EXPECT_TRUE(yuyv.convert(frame));

    CameraFrameConverter mjpeg(CameraFrameConverter::kMJPEG, 64, 32);
    std::vector<std::uint8_t> garbage(500, 0x5a);
    EXPECT_FALSE(mjpeg.convert(garbage));
    EXPECT_FALSE(mjpeg.convert({}));
    EXPECT_THROW(CameraFrameConverter(0x34363248 /* H264 */, 64, 32), std::invalid_argument);
}

// A copy of some bytes that ends where readable memory does: an inaccessible page follows, so a read past
// the end faults at once, also in a library no sanitizer watches.
class EndOfReadableMemory {
public:
    explicit EndOfReadableMemory(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t dataPages = (bytes.size() + page - 1) / page;
        mappedBytes_ = (dataPages + 1) * page;
        void* base =
            ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<std::uint8_t*>(base);
        ::mprotect(base_ + dataPages * page, page, PROT_NONE);
        data_ = base_ + dataPages * page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~EndOfReadableMemory() { ::munmap(base_, mappedBytes_); }
    EndOfReadableMemory(const EndOfReadableMemory&) = delete;
    EndOfReadableMemory& operator=(const EndOfReadableMemory&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mappedBytes_ = 0;
};

// The NV12 frame yuyvFrame() describes: luma 16 + 3x, chroma (u, v) at every pair; rows `stride` apart.
std::vector<std::uint8_t> nv12Frame(int width, int height, std::uint8_t u, std::uint8_t v, int stride) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(stride) * height * 3 / 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame[static_cast<std::size_t>(y) * stride + x] = static_cast<std::uint8_t>(16 + 3 * x);
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        std::uint8_t* row = frame.data() + static_cast<std::size_t>(stride) * (height + y);
        for (int x = 0; x < width; x += 2) {
            row[x] = u;
            row[x + 1] = v;
        }
    }
    return frame;
}

// Drivers hand over frames exactly as long as their rows, at widths that are any even number, sometimes with
// padding between rows: nothing past the frame's last byte may be read, and every pixel keeps its value.
TEST(CameraFrameConverterTests, ExactSizeFramesOfAnyWidthAndStrideAreReadWithinTheirBytes) {
    struct Case {
        std::uint32_t format;
        int width, height, stride;
    };
    // Widths up to 73 keep the luma ramp inside video range.
    for (const Case c :
         {Case{CameraFrameConverter::kYUYV, 34, 2, 0}, Case{CameraFrameConverter::kYUYV, 34, 2, 80},
          Case{CameraFrameConverter::kYUYV, 70, 6, 0}, Case{CameraFrameConverter::kNV12, 34, 2, 48},
          Case{CameraFrameConverter::kNV12, 34, 2, 0}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
        CameraFrameConverter converter(c.format, c.width, c.height, c.stride);
        const auto frame = c.format == CameraFrameConverter::kYUYV
                               ? yuyvFrame(c.width, c.height, 90, 200, c.stride)
                               : nv12Frame(c.width, c.height, 90, 200, c.stride > 0 ? c.stride : c.width);
        const EndOfReadableMemory bytes(frame);
        const auto image = converter.convert(bytes.bytes());
        ASSERT_TRUE(image);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                EXPECT_NEAR(image->baseAddress(0)[y * image->bytesPerRow(0) + x], 16 + 3 * x, 1)
                    << x << "," << y;
            }
        }
        for (int y = 0; y < c.height / 2; ++y) {
            for (int x = 0; x < c.width; x += 2) {
                EXPECT_NEAR(image->baseAddress(1)[y * image->bytesPerRow(1) + x], 90, 1) << x << "," << y;
                EXPECT_NEAR(image->baseAddress(1)[y * image->bytesPerRow(1) + x + 1], 200, 1)
                    << x << "," << y;
            }
        }
    }
}

// A camera's JPEG frames are often cut short. The decoder reads ahead of its position, so it is handed the
// frame's bytes followed by zeros: every cut of a frame, ending where readable memory does, decodes to a
// picture or to none without a read past its end, and the whole frame to the right picture.
TEST(CameraFrameConverterTests, MjpegFramesCutAnywhereAreReadWithinTheirBytes) {
    const auto jpeg = mjpegFrame(64, 32, 200, 50);
    CameraFrameConverter converter(CameraFrameConverter::kMJPEG, 64, 32);
    int decoded = 0;
    for (std::size_t length = 1; length <= jpeg.size(); ++length) {
        const EndOfReadableMemory frame{std::span(jpeg).first(length)};
        decoded += converter.convert(frame.bytes()) ? 1 : 0;
    }
    EXPECT_GT(decoded, 0);
    const EndOfReadableMemory whole(jpeg);
    const auto image = converter.convert(whole.bytes());
    ASSERT_TRUE(image);
    EXPECT_NEAR(image->baseAddress(0)[16 * image->bytesPerRow(0) + 8], 188, 3);
    EXPECT_NEAR(image->baseAddress(0)[16 * image->bytesPerRow(0) + 56], 59, 3);
}

// A driver whose row stride is shorter than a row describes frames that cannot hold their pixels.
TEST(CameraFrameConverterTests, AStrideBelowTheRowIsRefused) {
    EXPECT_THROW(CameraFrameConverter(CameraFrameConverter::kYUYV, 34, 2, 60), std::invalid_argument);
    EXPECT_THROW(CameraFrameConverter(CameraFrameConverter::kNV12, 64, 32, 48), std::invalid_argument);
    EXPECT_NO_THROW(CameraFrameConverter(CameraFrameConverter::kYUYV, 34, 2, 68));
    EXPECT_NO_THROW(CameraFrameConverter(CameraFrameConverter::kNV12, 64, 32, 64));
}

TEST(V4L2CameraFormatsTests, ConvertibleSizesArePresentedAs420vWithTheirFrameRateRanges) {
    const std::vector<V4L2PixelFormat> native = {
        {CameraFrameConverter::kYUYV,
         {{1280, 720, {{1, 30, 1, 30}, {1, 15, 1, 15}}},
          {640, 480, {{1, 60, 1, 5}}},
          {641, 480, {{1, 30, 1, 30}}}}},
        {0x34363248 /* H264: nothing converts it */, {{1920, 1080, {{1, 30, 1, 30}}}}},
        {CameraFrameConverter::kMJPEG, {{1920, 1080, {{1, 30, 1, 30}, {0, 0, 0, 0}}}}},
    };
    const auto formats = presentV4L2Formats(native);
    ASSERT_EQ(formats.size(), 3u);
    struct Expected {
        int width, height;
        std::uint32_t native;
        std::vector<std::pair<double, double>> rates;
    };
    const std::vector<Expected> expected = {
        {1280, 720, CameraFrameConverter::kYUYV, {{30, 30}, {15, 15}}},
        {640, 480, CameraFrameConverter::kYUYV, {{5, 60}}},
        {1920, 1080, CameraFrameConverter::kMJPEG, {{30, 30}}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(formats[i].mediaSubType, 875704438u); // '420v'
        EXPECT_EQ(formats[i].width, expected[i].width);
        EXPECT_EQ(formats[i].height, expected[i].height);
        EXPECT_EQ(formats[i].nativeFormat, expected[i].native);
        ASSERT_EQ(formats[i].videoSupportedFrameRateRanges.size(), expected[i].rates.size());
        for (std::size_t r = 0; r < expected[i].rates.size(); ++r) {
            const auto& range = formats[i].videoSupportedFrameRateRanges[r];
            EXPECT_DOUBLE_EQ(range.minFrameRate, expected[i].rates[r].first);
            EXPECT_DOUBLE_EQ(range.maxFrameRate, expected[i].rates[r].second);
            EXPECT_DOUBLE_EQ(range.minFrameDuration.seconds(), 1.0 / expected[i].rates[r].second);
        }
    }
}

// The provider over a folder of plain files standing in for device nodes: a file's content is its card name,
// and only files with content probe as cameras.
TEST(V4L2CameraProviderTests, NodesAppearingAndVanishingAreAnnouncedAsHotPlug) {
    TempDir folder("qv-dev");
    auto prober = [](const std::filesystem::path& path) -> std::optional<V4L2NodeInfo> {
        std::ifstream in(path);
        std::string name;
        if (!std::getline(in, name) || name.empty()) {
            return std::nullopt;
        }
        V4L2NodeInfo info;
        info.path = path;
        info.uniqueID = "usb-" + name;
        info.name = name;
        info.formats = {{CameraFrameConverter::kYUYV, {{640, 480, {{1, 30, 1, 30}}}}}};
        return info;
    };
    std::ofstream(folder / "video2") << "Desk Cam\n";
    NotificationCenter center;
    NoticeRecorder notices(center);
    V4L2CameraProvider provider(center, folder.path(), prober);
    ASSERT_EQ(provider.devices().size(), 1u);
    const auto desk = provider.devices().front();
    EXPECT_EQ(desk->uniqueID(), "usb-Desk Cam");
    EXPECT_EQ(desk->localizedName(), "Desk Cam");
    EXPECT_EQ(desk->formats().size(), 1u);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> sizes;
    auto token = provider.observeDevices([&](const CaptureDeviceList& devices) {
        std::lock_guard lock(mutex);
        sizes.push_back(devices.size());
        changed.notify_all();
    });
    auto waitForList = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return sizes.size() == count; });
    };
    std::ofstream(folder / "video10") << "Laptop Cam\n";
    std::ofstream(folder / "video11") << "";         // a node that is not a camera
    std::ofstream(folder / "audio0") << "Speaker\n"; // not a video node at all
    ASSERT_TRUE(waitForList(2));
    auto devices = provider.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], desk); // the same object for the same camera
    EXPECT_EQ(devices[1]->localizedName(), "Laptop Cam");
    EXPECT_EQ(provider.defaultDevice(), desk);

    std::filesystem::remove(folder / "video2");
    ASSERT_TRUE(waitForList(3));
    EXPECT_FALSE(desk->isConnected());
    EXPECT_EQ(provider.devices().size(), 1u);
    EXPECT_EQ(notices.names(),
              (std::vector<std::string>{"captureDeviceWasConnected", "captureDeviceWasConnected",
                                        "captureDeviceWasDisconnected"}));
    EXPECT_EQ(notices.notices().back().object, desk.get());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
}

// A camera behind the V4L2 calls, scripted (no camera runs here): it takes the format it is set to (YUYV,
// rows without padding), hands out frames of a grey picture as frame() makes them ready, and tells when a
// capture has let go of it (streaming off, every buffer unmapped and released).
class ScriptedCamera {
public:
    ScriptedCamera() : state_(std::make_shared<State>()) {}

    V4L2DeviceCalls calls() const {
        V4L2DeviceCalls calls;
        calls.open = [state = state_](const std::filesystem::path&) {
            std::lock_guard lock(state->mutex);
            // Polls readable while frames are ready: one count per frame.
            state->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
            return state->fd;
        };
        calls.ioctl = [state = state_](int, unsigned long request, void* argument) {
            return state->ioctl(request, argument);
        };
        calls.map = [state = state_](int, std::size_t length, off_t offset) -> void* {
            std::lock_guard lock(state->mutex);
            auto& buffer = state->buffers.at(static_cast<std::size_t>(offset));
            buffer.assign(length, 128);
            ++state->mapped;
            return buffer.data();
        };
        calls.unmap = [state = state_](void*, std::size_t) {
            std::lock_guard lock(state->mutex);
            --state->mapped;
            state->changed.notify_all();
        };
        return calls;
    }

    void frame() {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(state_->fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

    // Waits up to 10 s until a capture has let go of the camera.
    bool waitUntilReleased() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return !state_->streaming && state_->mapped == 0 && state_->buffers.empty();
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int fd = -1;
        std::uint32_t imageBytes = 0;
        std::vector<std::vector<std::uint8_t>> buffers;
        std::vector<bool> queued;
        int mapped = 0;
        bool streaming = false;

        int ioctl(unsigned long request, void* argument) {
            std::lock_guard lock(mutex);
            switch (request) {
            case VIDIOC_S_FMT: {
                auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
                pix.bytesperline = pix.width * 2;
                pix.sizeimage = imageBytes = pix.bytesperline * pix.height;
                return 0;
            }
            case VIDIOC_S_PARM:
                return 0;
            case VIDIOC_REQBUFS: {
                auto* request = static_cast<v4l2_requestbuffers*>(argument);
                request->count = std::min(request->count, 4u);
                buffers.assign(request->count, {});
                queued.assign(request->count, false);
                changed.notify_all();
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                buffer->length = imageBytes;
                buffer->m.offset = buffer->index;
                return 0;
            }
            case VIDIOC_QBUF:
                queued.at(static_cast<v4l2_buffer*>(argument)->index) = true;
                return 0;
            case VIDIOC_STREAMON:
            case VIDIOC_STREAMOFF:
                streaming = request == VIDIOC_STREAMON;
                changed.notify_all();
                return 0;
            case VIDIOC_DQBUF: {
                const auto ready = std::find(queued.begin(), queued.end(), true);
                std::uint64_t count = 0;
                if (ready == queued.end() || ::read(fd, &count, sizeof count) != sizeof count) {
                    errno = EAGAIN;
                    return -1;
                }
                *ready = false;
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                buffer->index = static_cast<std::uint32_t>(ready - queued.begin());
                buffer->bytesused = imageBytes;
                buffer->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
                return 0;
            }
            default:
                errno = ENOTTY;
                return -1;
            }
        }
    };
    std::shared_ptr<State> state_;
};

// A handler may stop and release the capture that calls it, as a session dropping its camera from a
// delivery does: the capture's thread then winds down on its own, calls no handler again, and lets go of the
// camera.
TEST(V4L2CaptureTests, ACaptureReleasedInsideItsOwnHandlerWindsDownAndLetsGoOfTheCamera) {
    TempDir folder("qv-dev");
    std::ofstream(folder / "video0") << "Desk Cam\n";
    const auto prober = [](const std::filesystem::path& path) -> std::optional<V4L2NodeInfo> {
        return V4L2NodeInfo{
            path, "usb-desk", "Desk Cam", {{CameraFrameConverter::kYUYV, {{34, 2, {{1, 30, 1, 30}}}}}}};
    };
    ScriptedCamera camera;
    NotificationCenter center;
    V4L2CameraProvider provider(center, folder.path(), prober, camera.calls());
    ASSERT_EQ(provider.devices().size(), 1u);
    const auto device = provider.devices().front();

    std::unique_ptr<CaptureSource> source;
    std::atomic<int> samples{0};
    std::promise<void> released;
    CaptureSourceHandlers handlers;
    handlers.onSample = [&](const SampleBuffer& sample) {
        EXPECT_EQ(sample.imageBuffer()->width(), 34);
        if (samples.fetch_add(1) == 0) {
            source.reset(); // the last holder lets go, on the capture's own thread
            released.set_value();
        }
    };
    handlers.onEvent = [](CaptureSourceEvent event, const Error*) {
        ADD_FAILURE() << static_cast<int>(event);
    };
    source = device->startCapture(handlers);
    camera.frame();
    camera.frame(); // ready while the first is being handled
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(camera.waitUntilReleased());
    EXPECT_EQ(samples.load(), 1);
}

TEST(V4L2CameraProviderTests, AFolderWithoutCamerasListsNothing) {
    TempDir folder("qv-dev");
    NotificationCenter center;
    V4L2CameraProvider provider(center, folder.path());
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_EQ(provider.defaultDevice(), nullptr);
    EXPECT_EQ(provider.authorizationStatus(), CaptureAuthorizationStatus::authorized);
}

} // namespace
} // namespace qv
