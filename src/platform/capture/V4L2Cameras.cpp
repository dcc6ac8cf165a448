/*
 * Finds the machine's video capture nodes and turns their frames into timed samples. A scan in
 * refresh() probes each node, filters its formats through presentV4L2Formats() and publishes one
 * V4L2Camera per node, keeping a known device object while its path and formats are unchanged.
 * Opening a camera builds a V4L2Stream, which sets up the driver on the caller's thread and then
 * belongs to a thread that dequeues, converts and delivers frames. Other threads touch a running
 * stream only through a stop flag and a pending configuration, both under its mutex and followed
 * by an eventfd write that wakes the loop. A second thread watches the device folder and rescans
 * after changes.
 */
#include "platform/capture/V4L2Cameras.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/capture/CameraFrameConverter.h"
#include "platform/media/HostClock.h"

namespace qv {

namespace {

// A burst of node changes (udev creates the node, then fixes its owner and mode) settles before a rescan.
constexpr int kSettleMs = 200;
// The number asked for; the driver writes the number it grants into the request, and setup maps
// that many.
constexpr unsigned kBufferCount = 4;

// Repeats a call that a signal interrupted, so callers see EINTR neither as a failure nor as the
// end of an enumeration. Other errors come back as -1 with errno set.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Owns one descriptor and closes it on destruction; -1 stands for none. Declaring the moves
// removes the copies, so no two objects close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking over the other one, which is left at -1 and
    // closes nothing.
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A file that is missing or cannot be read gives an empty string, which callers use as "attribute
// not present".
std::string readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB identity of a node from sysfs: vendor, product and serial survive re-plugging into another port.
std::string sysfsIdentity(const std::filesystem::path& node) {
    const auto sysfs = std::filesystem::path("/sys/class/video4linux") / node.filename();
    std::error_code error;
    // The "device" link resolves to the USB interface's folder, such as ".../1-4/1-4:1.0"; its
    // parent "1-4" is the USB device that holds the vendor, product and serial files.
    const auto interface = std::filesystem::canonical(sysfs / "device", error);
    if (error) {
        return {};
    }
    const auto usb = interface.parent_path();
    const std::string vendor = readLine(usb / "idVendor");
    const std::string product = readLine(usb / "idProduct");
    // Not a USB device: the empty result makes probeV4L2Node() build an identity from the bus
    // instead.
    if (vendor.empty() || product.empty()) {
        return {};
    }
    std::string identity = "usb-" + vendor + ":" + product;
    if (const std::string serial = readLine(usb / "serial"); !serial.empty()) {
        identity += "-" + serial;
    } else {
        identity += "-" + usb.filename().string(); // no serial: the port is the best we have
    }
    // One camera can expose several interfaces and several nodes on each, so both numbers are
    // needed to tell the nodes apart. Vendor 1234, product 5678, serial A1, interface 00 and index
    // 0 give "usb-1234:5678-A1-00-0"; without a serial, port 1-4 gives "usb-1234:5678-1-4-00-0".
    identity += "-" + readLine(interface / "bInterfaceNumber") + "-" + readLine(sysfs / "index");
    return identity;
}

// The fraction in seconds maps straight to value and timescale: 1/30 becomes value 1 at timescale
// 30.
MediaTime intervalTime(std::uint32_t numerator, std::uint32_t denominator) {
    return MediaTime::make(numerator, static_cast<std::int32_t>(denominator));
}

} // namespace

std::vector<CaptureDeviceFormat> presentV4L2Formats(const std::vector<V4L2PixelFormat>& formats) {
    std::vector<CaptureDeviceFormat> presented;
    for (const auto& native : formats) {
        if (!CameraFrameConverter::supports(native.pixelFormat)) {
            continue;
        }
        for (const auto& size : native.sizes) {
            // 4:2:0 output has one chroma sample for each 2x2 block of pixels, so odd sizes are
            // left out along with empty ones.
            if (size.width <= 0 || size.height <= 0 || size.width % 2 != 0 || size.height % 2 != 0) {
                continue;
            }
            CaptureDeviceFormat format;
            format.mediaType = MediaType::video;
            format.mediaSubType = fourCharCode("420v");
            format.width = size.width;
            format.height = size.height;
            format.nativeFormat = native.pixelFormat;
            for (const auto& interval : size.intervals) {
                // A zero numerator or denominator has no usable duration or rate. Only that
                // interval is dropped; the size is still offered, with no rate ranges if none of
                // its intervals is usable.
                if (interval.shortestDenominator == 0 || interval.longestDenominator == 0 ||
                    interval.shortestNumerator == 0 || interval.longestNumerator == 0) {
                    continue;
                }
                // The shortest duration is the highest rate: an interval from 1/30 to 1/5 second
                // covers 5 to 30 frames per second, and a discrete 1/30 gives a range with equal
                // ends.
                format.videoSupportedFrameRateRanges.push_back(CaptureFrameRateRange::fromDurations(
                    intervalTime(interval.shortestNumerator, interval.shortestDenominator),
                    intervalTime(interval.longestNumerator, interval.longestDenominator)));
            }
            presented.push_back(std::move(format));
        }
    }
    return presented;
}

std::optional<V4L2NodeInfo> probeV4L2Node(const std::filesystem::path& path) {
    // Closed on each return path by its owner, so a probe does not keep the node open.
    Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    v4l2_capability capability{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &capability) < 0) {
        return std::nullopt;
    }
    // With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole physical device and
    // device_caps this node alone. A camera's metadata node may thus list video capture in the
    // first but not in the second, and must be judged by the second.
    const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                   ? capability.device_caps
                                   : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
        return std::nullopt;
    }
    V4L2NodeInfo info;
    info.path = path;
    info.name = reinterpret_cast<const char*>(capability.card);
    info.uniqueID = sysfsIdentity(path);
    if (info.uniqueID.empty()) {
        // The node's file name is added because several nodes can share one bus_info.
        info.uniqueID = "v4l2-" + std::string(reinterpret_cast<const char*>(capability.bus_info)) + "-" +
                        path.filename().string();
    }
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The kernel enumerates by index from 0 and fails the call past the last entry, which ends the
    // loop. The size and interval loops below work the same way, each starting from a zeroed
    // structure.
    for (; xioctl(fd.get(), VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
        V4L2PixelFormat format;
        format.pixelFormat = description.pixelformat;
        v4l2_frmsizeenum size{};
        size.pixel_format = description.pixelformat;
        for (; xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> dimensions;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                dimensions.emplace_back(size.discrete.width, size.discrete.height);
            } else {
                // Stepwise sizes: the largest is what a camera's own list would show first.
                dimensions.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
            }
            for (const auto& [width, height] : dimensions) {
                V4L2FrameSize frameSize;
                frameSize.width = static_cast<std::int32_t>(width);
                frameSize.height = static_cast<std::int32_t>(height);
                v4l2_frmivalenum interval{};
                interval.pixel_format = description.pixelformat;
                interval.width = width;
                interval.height = height;
                for (; xioctl(fd.get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
                    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                        frameSize.intervals.push_back(
                            {interval.discrete.numerator, interval.discrete.denominator,
                             interval.discrete.numerator, interval.discrete.denominator});
                    } else {
                        // A stepwise or continuous answer describes the whole range in one entry,
                        // so asking for further indexes is pointless. The step itself is not kept.
                        frameSize.intervals.push_back(
                            {interval.stepwise.min.numerator, interval.stepwise.min.denominator,
                             interval.stepwise.max.numerator, interval.stepwise.max.denominator});
                        break;
                    }
                }
                format.sizes.push_back(std::move(frameSize));
            }
            // As with intervals, a size range comes as a single answer at index 0; only discrete
            // sizes continue with the next index.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                break;
            }
        }
        info.formats.push_back(std::move(format));
    }
    return info;
}

V4L2DeviceCalls V4L2DeviceCalls::kernel() {
    V4L2DeviceCalls calls;
    // O_NONBLOCK makes a dequeue without a ready frame fail with EAGAIN instead of blocking the
    // capture thread, which readFrame() relies on.
    calls.open = [](const std::filesystem::path& path) {
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    };
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        return xioctl(fd, request, argument);
    };
    // MAP_SHARED is what makes the driver's frames visible through the mapping.
    calls.map = [](int fd, std::size_t length, off_t offset) {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    };
    calls.unmap = [](void* address, std::size_t length) {
        ::munmap(address, length);
    };
    return calls;
}

namespace {

// The device, its buffers and the converter of one capture, with the loop its thread runs. Shared by the
// capture and its thread: a capture stopped or released inside one of its own handlers (on that thread)
// leaves the thread this state to wind down with.
class V4L2Stream {
public:
    // Opens the node and starts streaming on the calling thread, so setup errors are thrown to
    // whoever opens the camera and no thread exists yet.
    V4L2Stream(const std::filesystem::path& path, const CaptureDevice::Configuration& configuration,
               CaptureSourceHandlers handlers, V4L2DeviceCalls calls)
        : handlers_(std::move(handlers)), calls_(std::move(calls)) {
        fd_ = Fd(calls_.open(path));
        if (fd_.get() < 0) {
            // This is still the errno of open: assigning to an empty Fd closes nothing that could
            // overwrite it.
            const int error = errno;
            if (error == ENOENT || error == ENODEV || error == ENXIO) {
                throw captureError(kCaptureErrorDeviceNotConnected, "The camera is not connected");
            }
            if (error == EACCES || error == EPERM) {
                throw captureError(kCaptureErrorNotPermitted, "Access to the camera was refused");
            }
            throw captureError(kCaptureErrorDeviceFailed,
                               std::string("Cannot open the camera: ") + std::strerror(error));
        }
        wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        startStreaming(configuration);
    }

    // Runs before the members are destroyed, so the node is still open for the release calls.
    // After run() has ended it finds nothing left to do.
    ~V4L2Stream() { stopStreaming(); }

    // True for the first request: the thread leaves its loop before it calls a handler again.
    bool requestStop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return false;
            }
            // The flag is set before the wake-up is written, so the loop that wakes finds it set.
            stopping_ = true;
        }
        signal();
        return true;
    }

    // Only posts the configuration; the capture thread applies it, because buffers and converter
    // belong to that thread. Calls that arrive before it wakes replace one another, and the last
    // one wins. A configuration that fails is reported as a runtimeError event, not thrown here.
    void reconfigure(const CaptureDevice::Configuration& configuration) {
        {
            std::lock_guard lock(mutex_);
            pending_ = configuration;
        }
        signal();
    }

    // The thread's body; the device's buffers are released when it ends.
    void run() {
        loop();
        stopStreaming();
    }

private:
    // One driver buffer mapped into this process. Its position in mappings_ equals the driver's
    // buffer index, which readFrame() uses to find the bytes.
    struct Mapping {
        void* address = MAP_FAILED;
        std::size_t length = 0;
    };

    // The eventfd keeps its count until it is read, so a signal sent while the loop is busy, or
    // before it first polls, makes the next poll return at once.
    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    // Runs in the constructor and again on the capture thread for each new configuration. The
    // order is the driver's: format and rate first, then buffers allocated, mapped and queued, and
    // streaming last. On reconfiguration stopStreaming() must come first, since drivers refuse a
    // format change while buffers are allocated.
    void startStreaming(const CaptureDevice::Configuration& configuration) {
        const auto& format = configuration.format;
        v4l2_format requested{};
        requested.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        requested.fmt.pix.width = static_cast<std::uint32_t>(format.width);
        requested.fmt.pix.height = static_cast<std::uint32_t>(format.height);
        requested.fmt.pix.pixelformat = format.nativeFormat;
        requested.fmt.pix.field = V4L2_FIELD_NONE;
        if (calls_.ioctl(fd_.get(), VIDIOC_S_FMT, &requested) < 0) {
            failSetup(errno, "Cannot set the camera format");
        }
        // Without a numeric frame duration the camera is asked for 1/30 second. A duration of
        // value 1 and timescale 25 becomes timeperframe 1/25, which is 25 frames per second.
        const MediaTime duration = configuration.minFrameDuration.isNumeric() ? configuration.minFrameDuration
                                                                              : MediaTime::make(1, 30);
        v4l2_streamparm rate{};
        rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rate.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(duration.value);
        rate.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(duration.timescale);
        calls_.ioctl(fd_.get(), VIDIOC_S_PARM, &rate); // a camera without rate control keeps its own
        frameDuration_ = duration;

        try {
            // VIDIOC_S_FMT may adjust what was asked and writes its choice back, so the converter
            // is built from the answer and not from the configuration. If 1920x1080 was asked and
            // 1280x720 granted, the frames are read as 1280x720. MJPEG frames are compressed and
            // have no row stride, hence 0.
            converter_ = std::make_unique<CameraFrameConverter>(
                requested.fmt.pix.pixelformat, static_cast<int>(requested.fmt.pix.width),
                static_cast<int>(requested.fmt.pix.height),
                requested.fmt.pix.pixelformat == CameraFrameConverter::kMJPEG
                    ? 0
                    : static_cast<int>(requested.fmt.pix.bytesperline));
        } catch (const std::invalid_argument&) {
            // The driver answered a layout the frames cannot be read in (a size or stride it made up).
            failSetup(EINVAL, "The camera's frame layout cannot be read");
        } catch (const std::runtime_error& error) {
            // FFmpeg, which converts the frames, cannot be loaded or has no JPEG decoder: the camera fails to
            // start, naming what is missing.
            stopStreaming();
            throw captureError(kCaptureErrorDeviceFailed, error.what());
        }

        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (calls_.ioctl(fd_.get(), VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
            failSetup(errno, "Cannot get camera buffers");
        }
        // Uses the granted count, which may differ from kBufferCount.
        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (calls_.ioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) < 0) {
                failSetup(errno, "Cannot map camera buffers");
            }
            Mapping mapping;
            mapping.length = buffer.length;
            mapping.address = calls_.map(fd_.get(), buffer.length, static_cast<off_t>(buffer.m.offset));
            if (mapping.address == MAP_FAILED) {
                failSetup(errno, "Cannot map camera buffers");
            }
            // Recorded before it is queued, so that a failing VIDIOC_QBUF still gets this mapping
            // undone by failSetup().
            mappings_.push_back(mapping);
            if (calls_.ioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
                failSetup(errno, "Cannot queue camera buffers");
            }
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (calls_.ioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) {
            failSetup(errno, "Cannot start the camera");
        }
        // Set only after STREAMON succeeded, so cleanup of a setup that failed earlier does not
        // issue STREAMOFF.
        streaming_ = true;
    }

    // Undoes the partial setup itself, because a constructor that throws does not run the
    // destructor. The error number is passed by value, so the cleanup calls cannot change it
    // through errno.
    [[noreturn]] void failSetup(int error, const std::string& what) {
        stopStreaming();
        if (error == EBUSY) {
            throw captureError(kCaptureErrorDeviceInUse, "The camera is in use by another program");
        }
        if (error == ENODEV) {
            throw captureError(kCaptureErrorDeviceNotConnected, "The camera is not connected");
        }
        throw captureError(error == EINVAL ? kCaptureErrorInvalidArgument : kCaptureErrorDeviceFailed,
                           what + ": " + std::strerror(error));
    }

    // Can be called in any state and more than once: each step depends on what setup reached and
    // clears its own record. Streaming stops first so the driver no longer fills the buffers, then
    // they are unmapped, then freed.
    void stopStreaming() {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            calls_.ioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (const auto& mapping : mappings_) {
            calls_.unmap(mapping.address, mapping.length);
        }
        if (!mappings_.empty()) {
            v4l2_requestbuffers release{};
            // The count stays 0, which asks the driver to free its buffers. They must be unmapped
            // by then, as a driver may answer EBUSY for buffers still mapped.
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            calls_.ioctl(fd_.get(), VIDIOC_REQBUFS, &release);
        }
        mappings_.clear();
    }

    void loop() {
        while (true) {
            // Waits without a timeout for a frame or a wake-up; stop and reconfigure depend on the
            // eventfd to end the wait.
            pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail(errno);
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count;
                // Reading resets the eventfd's count; otherwise each later poll would return at
                // once.
                [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
            }
            // Checked on every turn, not only when woken: a handler that stopped the capture is answered
            // before any other handler runs.
            std::optional<CaptureDevice::Configuration> next;
            {
                std::lock_guard lock(mutex_);
                // Tested before the pending configuration, so a stop wins when both were
                // requested.
                if (stopping_) {
                    return;
                }
                // Taken out under the lock and applied after it is released, so callers of
                // reconfigure() do not wait for the driver.
                next = std::exchange(pending_, std::nullopt);
            }
            if (next) {
                try {
                    stopStreaming();
                    startStreaming(*next);
                } catch (const Error& error) {
                    handlers_.onEvent(CaptureSourceEvent::runtimeError, &error);
                    return;
                }
                // The poll results date from before the restart, so poll again rather than read on
                // the strength of them.
                continue;
            }
            // An error or hang-up with no frame to read is treated as the device being gone. If a
            // frame is still readable it is taken first, and the condition is seen on a later
            // turn.
            if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0) {
                fail(ENODEV);
                return;
            }
            if ((fds[0].revents & POLLIN) != 0 && !readFrame()) {
                return;
            }
        }
    }

    // Dequeues one buffer, delivers it and queues it again. False means that fail() has reported
    // the error and the loop must end; a skipped frame still returns true.
    bool readFrame() {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (calls_.ioctl(fd_.get(), VIDIOC_DQBUF, &buffer) < 0) {
            if (errno == EAGAIN) {
                return true;
            }
            fail(errno);
            return false;
        }
        // Only a timestamp the driver marks as monotonic is on the host clock. Seconds 12 and
        // microseconds 345678 then give 12.345678 s; for other timestamps the time of dequeuing is
        // used.
        const bool monotonic =
            (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        const Clock::HostTime captured =
            monotonic ? Clock::HostTime(std::chrono::seconds(buffer.timestamp.tv_sec) +
                                        std::chrono::microseconds(buffer.timestamp.tv_usec))
                      : Clock::current().hostNow();
        // A frame the driver flags as damaged is not delivered, but its buffer still goes back to
        // the queue below. Without that the driver would run out of buffers to fill.
        if ((buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.index < mappings_.size()) {
            const auto* bytes = static_cast<const std::uint8_t*>(mappings_[buffer.index].address);
            // Keeps the converter inside the mapping even if the driver reports more bytes than
            // the buffer holds.
            const std::size_t used = std::min<std::size_t>(buffer.bytesused, mappings_[buffer.index].length);
            if (auto image = converter_->convert({bytes, used})) {
                SampleTimingInfo timing;
                timing.duration = frameDuration_;
                timing.presentationTimeStamp = HostClock::time(captured);
                auto format = FormatDescription::makeVideo(*image);
                if (auto sample = SampleBuffer::createReadyWithImageBuffer(std::move(image),
                                                                           std::move(format), timing)) {
                    handlers_.onSample(*sample);
                }
            }
        }
        // Queued only after conversion and delivery, since the driver may overwrite the buffer
        // from here on. It is still mapped even if the handler stopped the capture, because only
        // this thread releases a running stream's buffers.
        if (calls_.ioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
            fail(errno);
            return false;
        }
        return true;
    }

    // Reports the end of the capture: a missing device as disconnected without an error object,
    // anything else as runtimeError. Each caller leaves the loop right after, so no sample
    // follows.
    void fail(int error) {
        if (error == ENODEV) {
            handlers_.onEvent(CaptureSourceEvent::disconnected, nullptr);
            return;
        }
        const Error failure = captureError(kCaptureErrorDeviceFailed,
                                           std::string("The camera stopped: ") + std::strerror(error));
        handlers_.onEvent(CaptureSourceEvent::runtimeError, &failure);
    }

    // Called on the capture thread only.
    CaptureSourceHandlers handlers_;
    const V4L2DeviceCalls calls_;
    Fd fd_;
    Fd wake_;
    // The thread's alone once it runs (before, the constructor's).
    std::vector<Mapping> mappings_;
    bool streaming_ = false;
    std::unique_ptr<CameraFrameConverter> converter_;
    MediaTime frameDuration_;
    // Guards stopping_ and pending_, the two members other threads write while the loop runs.
    std::mutex mutex_;
    bool stopping_ = false;
    std::optional<CaptureDevice::Configuration> pending_;
};

// One streaming capture of a node, on its own thread.
class V4L2Capture final : public CaptureSource {
public:
    V4L2Capture(const std::filesystem::path& path, const CaptureDevice::Configuration& configuration,
                CaptureSourceHandlers handlers, const V4L2DeviceCalls& calls)
        : stream_(std::make_shared<V4L2Stream>(path, configuration, std::move(handlers), calls)) {
        // The thread holds its own reference to the stream, so the stream outlives this object
        // when stop() has to detach.
        thread_ = std::thread([stream = stream_] { stream->run(); });
    }

    ~V4L2Capture() override { stop(); }

    // Returns after the thread has ended, unless called on that thread. Joining oneself would
    // deadlock, so there the thread is detached and leaves the loop at its next check of the flag.
    // A later call finds the stop already requested and does nothing.
    void stop() override {
        if (!stream_->requestStop()) {
            return;
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        } else if (thread_.joinable()) {
            thread_.detach(); // stopped inside a handler: the thread ends once that returns
        }
    }

    void reconfigure(const CaptureDevice::Configuration& configuration) {
        stream_->reconfigure(configuration);
    }

private:
    std::shared_ptr<V4L2Stream> stream_;
    std::thread thread_;
};

class V4L2Camera final : public CaptureDevice {
public:
    V4L2Camera(const V4L2NodeInfo& node, NotificationCenter& center, V4L2DeviceCalls calls)
        : CaptureDevice(node.uniqueID, node.name, MediaType::video, presentV4L2Formats(node.formats), center),
          path_(node.path), calls_(std::move(calls)) {}

    const std::filesystem::path& path() const { return path_; }

protected:
    std::unique_ptr<CaptureSource> openSource(const Configuration& configuration,
                                              CaptureSourceHandlers handlers) override {
        // A format from presentV4L2Formats() carries the kernel's pixel code; 0 means there is
        // none to ask the driver for, so the node is not even opened.
        if (configuration.format.nativeFormat == 0) {
            throw captureError(kCaptureErrorInvalidArgument,
                               "The camera offers no format that can be captured");
        }
        // Built before the lock is taken, as opening and starting a camera can take long and may
        // throw; running_ is then left as it was.
        auto capture = std::make_unique<V4L2Capture>(path_, configuration, std::move(handlers), calls_);
        std::lock_guard lock(mutex_);
        running_ = capture.get();
        // The handle shares ownership of the camera, so mutex_ and running_ exist for as long as
        // the handle can touch them. This requires the camera itself to be held by a shared_ptr,
        // as refresh() creates it.
        return std::make_unique<Handle>(std::move(capture),
                                        std::static_pointer_cast<V4L2Camera>(shared_from_this()));
    }

    void reconfigure(const Configuration& configuration) override {
        // Holding the lock across the call keeps the capture alive: a handle clears running_ under
        // the same lock before it destroys its capture. The call only posts the configuration, so
        // the lock is held briefly.
        std::lock_guard lock(mutex_);
        if (running_ != nullptr) {
            running_->reconfigure(configuration);
        }
    }

private:
    // Lets the device forget its running capture when the session lets go of it.
    class Handle final : public CaptureSource {
    public:
        Handle(std::unique_ptr<V4L2Capture> capture, std::shared_ptr<V4L2Camera> camera)
            : capture_(std::move(capture)), camera_(std::move(camera)) {}
        ~Handle() override { stop(); }
        void stop() override {
            {
                std::lock_guard lock(camera_->mutex_);
                // A newer capture may have taken the place already, and must not be forgotten when
                // an older handle stops.
                if (camera_->running_ == capture_.get()) {
                    camera_->running_ = nullptr;
                }
            }
            // Called without the lock because it can wait for the capture thread; a handler on
            // that thread that calls reconfigure() would need the lock and both would wait
            // forever.
            capture_->stop();
        }

    private:
        std::unique_ptr<V4L2Capture> capture_;
        std::shared_ptr<V4L2Camera> camera_;
    };

    const std::filesystem::path path_;
    const V4L2DeviceCalls calls_;
    std::mutex mutex_;
    // Not owned; the Handle owns the capture and resets this pointer before letting it go. Guarded
    // by mutex_.
    V4L2Capture* running_ = nullptr;
};

} // namespace

V4L2CameraProvider::V4L2CameraProvider(NotificationCenter& center, std::filesystem::path deviceFolder,
                                       Prober prober, V4L2DeviceCalls calls)
    : CaptureDeviceProvider(center), deviceFolder_(std::move(deviceFolder)), prober_(std::move(prober)),
      calls_(std::move(calls)) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd_ >= 0) {
        ::inotify_add_watch(inotifyFd_, deviceFolder_.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO);
    }
    // The folder is watched before the first scan, so a node that appears in between still raises
    // an event and is not missed.
    refresh();
    // Without either descriptor there is no watcher, and the list changes only when refresh() is
    // called. The thread starts last, when the members it uses are set.
    if (inotifyFd_ >= 0 && stopFd_ >= 0) {
        watcher_ = std::thread([this] { watch(); });
    }
}

V4L2CameraProvider::~V4L2CameraProvider() {
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    if (watcher_.joinable()) {
        // The descriptors are closed only after the thread has ended, as watch() polls them until
        // then.
        watcher_.join();
    }
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

void V4L2CameraProvider::refresh() {
    // Callers and the watcher can scan at the same time; the lock spans scan and publish, so an
    // older result cannot replace a newer one.
    std::lock_guard lock(refreshMutex_);
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing,
    // and an empty list is published.
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder_, error)) {
        if (entry.path().filename().string().rfind("video", 0) == 0) {
            nodes.push_back(entry.path());
        }
    }
    // video2 before video10.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
        const std::string x = a.filename().string();
        const std::string y = b.filename().string();
        // Shorter names first, then by character: "video2" has 6 characters and "video10" has 7,
        // so 2 comes before 10, where plain text order would reverse them.
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    CaptureDeviceList devices;
    for (const auto& node : nodes) {
        auto info = prober_(node);
        if (!info) {
            continue;
        }
        auto device = knownDevice(info->uniqueID);
        auto* camera = dynamic_cast<V4L2Camera*>(device.get());
        // The existing object is kept only if path and formats still match, so those who hold it
        // keep the listed device. A camera that moved from video0 to video2 gets a new object,
        // because path and formats are fixed at construction.
        if (camera == nullptr || camera->path() != info->path ||
            camera->formats() != presentV4L2Formats(info->formats)) {
            device = std::make_shared<V4L2Camera>(*info, notificationCenter(), calls_);
        }
        // Compares pointers, so the same device object is not listed twice.
        if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d == device; })) {
            devices.push_back(std::move(device));
        }
    }
    publish(std::move(devices));
}

void V4L2CameraProvider::watch() {
    // Aligned because the bytes are read as inotify_event structures, and large enough for an
    // event with the longest file name.
    alignas(inotify_event) char buffer[4096];
    // Waits forever while nothing is pending, and kSettleMs once a video node has changed.
    int timeout = -1;
    while (true) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        // A timeout can only occur while a change is pending: no event came for the whole settle
        // time. With events at 0, 50 and 120 ms the scan runs at about 320 ms.
        if (ready == 0) {
            timeout = -1;
            refresh();
            continue;
        }
        bool relevant = false;
        ssize_t length;
        // Reads until the non-blocking descriptor is empty, so one turn takes in all queued
        // events.
        while ((length = ::read(inotifyFd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events on the folder itself carry no name and have length 0; changes of nodes
                // other than "video*" do not cause a scan.
                if (event->len > 0 && std::strncmp(event->name, "video", 5) == 0) {
                    relevant = true;
                }
                // Records vary in size: the name follows the fixed part and len counts its padding
                // too.
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (relevant) {
            timeout = kSettleMs; // rescan once the burst is over
        }
    }
}

CaptureAuthorizationStatus V4L2CameraProvider::authorizationStatus() {
    bool anyNode = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder_, error)) {
        if (entry.path().filename().string().rfind("video", 0) != 0) {
            continue;
        }
        anyNode = true;
        Fd fd(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // Only a refusal of permission counts against access; a node that is busy or has just
        // vanished fails for another reason. If video0 answers EACCES and video1 opens, the result
        // is authorized.
        if (fd.get() >= 0 || (errno != EACCES && errno != EPERM)) {
            return CaptureAuthorizationStatus::authorized;
        }
    }
    return anyNode ? CaptureAuthorizationStatus::denied : CaptureAuthorizationStatus::authorized;
}

} // namespace qv
