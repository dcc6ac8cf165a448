#include "platform/media/VideoEncoderList.h"

#include "platform/media/Libav.h"

namespace qv {

namespace {

// The status of a list that could not be made: libavcodec cannot be loaded (the log says why).
constexpr int kEncoderListUnavailable = -1;

// An encoder runs in hardware when it needs a device (its own capability, or a device configuration) and
// that device can be opened here. A device-bound encoder without its device is not usable at all, let alone
// as hardware; it is still listed, as software it cannot be, so it is marked false.
bool runsOnOpenableDevice(const Libav& av, const AVCodec* codec) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = av.avcodec_get_hw_config(codec, i);
        if (config == nullptr) {
            break;
        }
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0 ||
            config->device_type == AV_HWDEVICE_TYPE_NONE) {
            continue;
        }
        AVBufferRef* device = nullptr;
        if (av.av_hwdevice_ctx_create(&device, config->device_type, nullptr, nullptr, 0) == 0) {
            av.av_buffer_unref(&device);
            return true;
        }
    }
    return false;
}

class LibavVideoEncoderList : public VideoEncoderList {
public:
    VideoEncoderListResult copyEncoderList() const override {
        const Libav* av = Libav::load();
        if (av == nullptr) {
            return {kEncoderListUnavailable, std::nullopt};
        }
        std::vector<VideoEncoderInfo> encoders;
        void* iterator = nullptr;
        while (const AVCodec* codec = av->av_codec_iterate(&iterator)) {
            if (!av->av_codec_is_encoder(codec) || codec->id != AV_CODEC_ID_H264) {
                continue;
            }
            VideoEncoderInfo info;
            info.codecType = kVideoCodecTypeH264;
            info.encoderID = codec->name;
            info.displayName = codec->long_name != nullptr ? codec->long_name : codec->name;
            info.isHardwareAccelerated = runsOnOpenableDevice(*av, codec);
            encoders.push_back(std::move(info));
        }
        return {0, std::move(encoders)};
    }
};

} // namespace

std::shared_ptr<VideoEncoderList> VideoEncoderList::system() {
    static const auto list = std::make_shared<LibavVideoEncoderList>();
    return list;
}

} // namespace qv
