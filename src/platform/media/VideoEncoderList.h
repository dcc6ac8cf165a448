#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The codec type of H.264 encoders in an encoder list ('avc1').
inline constexpr std::int64_t kVideoCodecTypeH264 = 0x61766331;

/// One installed encoder. A field the source could not tell is absent.
struct VideoEncoderInfo {
    std::optional<std::int64_t> codecType;
    std::optional<std::string> displayName;
    std::optional<std::string> encoderID;
    std::optional<bool> isHardwareAccelerated;
    friend bool operator==(const VideoEncoderInfo&, const VideoEncoderInfo&) = default;
};

/// The answer of VideoEncoderList::copyEncoderList: a status (0 is success) and, on success, the list.
struct VideoEncoderListResult {
    int status = 0;
    std::optional<std::vector<VideoEncoderInfo>> encoders;
};

/// The installed video encoders.
class VideoEncoderList {
public:
    virtual ~VideoEncoderList() = default;
    virtual VideoEncoderListResult copyEncoderList() const = 0;

    /// The H.264 encoders libavcodec offers: id = the codec's name ("libx264"), display name = its long name.
    /// An encoder counts as hardware only when it runs on a device and that device opens here (a VAAPI
    /// encoder only when a render node opens); libx264 is never hardware. A failed status when libavcodec
    /// cannot be loaded.
    static std::shared_ptr<VideoEncoderList> system();
};

/// A scripted encoder list for tests.
class FakeVideoEncoderList : public VideoEncoderList {
public:
    explicit FakeVideoEncoderList(std::vector<VideoEncoderInfo> encoders) : result_{0, std::move(encoders)} {}
    explicit FakeVideoEncoderList(VideoEncoderListResult result) : result_(std::move(result)) {}

    VideoEncoderListResult copyEncoderList() const override { return result_; }

    /// One H.264 entry.
    static VideoEncoderInfo h264(std::string displayName, std::string encoderID, bool isHardwareAccelerated) {
        return {kVideoCodecTypeH264, std::move(displayName), std::move(encoderID), isHardwareAccelerated};
    }

private:
    VideoEncoderListResult result_;
};

} // namespace qv
