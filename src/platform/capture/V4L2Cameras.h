#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/CaptureDevice.h"

namespace qv {

// What a video node offers, as the kernel enumerates it (VIDIOC_ENUM_FMT, _FRAMESIZES, _FRAMEINTERVALS).
struct V4L2FrameSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Frame intervals in seconds as fractions: each entry a range [shortest, longest]; a discrete interval
    // has both ends equal.
    struct Interval {
        std::uint32_t shortestNumerator = 1;
        std::uint32_t shortestDenominator = 30;
        std::uint32_t longestNumerator = 1;
        std::uint32_t longestDenominator = 30;
    };
    std::vector<Interval> intervals;
};
struct V4L2PixelFormat {
    std::uint32_t pixelFormat = 0; // the kernel's code: 'YUYV', 'MJPG', ...
    std::vector<V4L2FrameSize> sizes;
};

// A video capture node: its identity and what it offers.
struct V4L2NodeInfo {
    std::filesystem::path path; // "/dev/video0"
    std::string uniqueID;       // stable for the physical camera (USB identity and interface), else the bus
    std::string name;           // the driver's card name
    std::vector<V4L2PixelFormat> formats;
};

// The formats a camera is offered with: one per (pixel format, size) the converter accepts, in the kernel's
// order, each presented as '420v' with its frame-rate ranges; formats nothing can convert are left out.
std::vector<CaptureDeviceFormat> presentV4L2Formats(const std::vector<V4L2PixelFormat>& formats);

// Reads a node; nothing when it is not a streaming video capture device (metadata nodes, encoders, other
// files) or cannot be opened.
std::optional<V4L2NodeInfo> probeV4L2Node(const std::filesystem::path& path);

// The calls a capture makes on its node: the kernel's, or a scripted camera's in tests (no camera runs
// there). `open` answers a descriptor that polls readable when a frame is ready, or -1 with errno set;
// `ioctl` answers as the kernel does (-1 with errno); `map` answers MAP_FAILED when it fails.
struct V4L2DeviceCalls {
    std::function<int(const std::filesystem::path&)> open;
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    std::function<void*(int fd, std::size_t length, off_t offset)> map;
    std::function<void(void* address, std::size_t length)> unmap;

    static V4L2DeviceCalls kernel();
};

// The cameras of this machine over V4L2.
//
// - The list is every "video*" node under the device folder that probes as a capture device, in node order;
//   the first is the default. Changes come from inotify on the folder (nodes created, removed, or made
//   readable), each burst settled briefly and the folder scanned again.
// - Captures open the node, set the active format (its native pixel format and size) and frame rate, stream
//   with mmap buffers on their own thread, and convert every frame to NV12 ('420v'), stamped with the
//   driver's monotonic timestamp (the host clock). A removed device reports a disconnection, an I/O error a
//   runtime error (kCaptureErrorDeviceFailed); a node held by another program refuses to open
//   (kCaptureErrorDeviceInUse).
// - Access: authorized when a node can be opened (or none exists), denied when every node refuses access.
class V4L2CameraProvider final : public CaptureDeviceProvider {
public:
    using Prober = std::function<std::optional<V4L2NodeInfo>(const std::filesystem::path&)>;

    explicit V4L2CameraProvider(NotificationCenter& center = NotificationCenter::defaultCenter(),
                                std::filesystem::path deviceFolder = "/dev", Prober prober = probeV4L2Node,
                                V4L2DeviceCalls calls = V4L2DeviceCalls::kernel());
    ~V4L2CameraProvider() override;

    MediaType mediaType() const override { return MediaType::video; }
    CaptureAuthorizationStatus authorizationStatus() override;

    // Scans the folder now and publishes the list (the watcher does this on every change).
    void refresh();

private:
    void watch();

    const std::filesystem::path deviceFolder_;
    const Prober prober_;
    const V4L2DeviceCalls calls_;
    std::mutex refreshMutex_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread watcher_;
};

} // namespace qv
