#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "CaptureTestSupport.h"
#include "platform/capture/CameraFrameConverter.h"
#include "platform/capture/V4L2Cameras.h"
#include "support/TempDir.h"

namespace qv {
namespace {

// A YUYV frame whose luma rises with the column (16 + 3x) over constant chroma.
std::vector<std::uint8_t> yuyvFrame(int width, int height, std::uint8_t u, std::uint8_t v) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            std::uint8_t* pair = frame.data() + (static_cast<std::size_t>(y) * width + x) * 2;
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
