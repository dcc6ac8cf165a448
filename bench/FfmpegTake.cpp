#include "FfmpegTake.h"

#include "BenchSupport.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/SyntheticDevices.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qv::bench {
namespace {

// A track's encoder setting as the writer runs it: its threads, how they share the work, and the look-ahead.
std::vector<std::string> encoderOptions(const VideoOutputSettings& track) {
    return {"-threads",      std::to_string(videoEncoderThreadCount(track)),
            "-thread_type",  track.encoderThreading == VideoEncoderThreading::slices ? "slice" : "frame",
            "-rc-lookahead", std::to_string(track.encoderLookAheadFrames)};
}

std::string describeEncoderSetting(const VideoOutputSettings& track) {
    return std::to_string(videoEncoderThreadCount(track)) +
           (track.encoderThreading == VideoEncoderThreading::slices ? " slice" : " frame") +
           " threads, look-ahead " + std::to_string(track.encoderLookAheadFrames);
}

} // namespace

double kbpsOfFiles(const std::filesystem::path& folder, const std::string& prefix, int seconds) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            bytes += entry.file_size();
        }
    }
    return double(bytes) * 8 / 1000 / seconds;
}

std::string testPatternCameraGraph(Size size) {
    const int width = static_cast<int>(size.width);
    const int height = static_cast<int>(size.height);
    const std::string dimensions = std::to_string(width) + "x" + std::to_string(height);
    // Bar b covers the columns x with x * 8 / width == b; its grey is the bar's luma in video range.
    std::string graph = "color=c=black:s=" + dimensions + ":r=30:d=1,format=yuv420p";
    for (int bar = 1; bar < 8; ++bar) {
        const int from = (bar * width + 7) / 8;
        const int to = ((bar + 1) * width + 7) / 8;
        const int grey = static_cast<int>(std::lround((SyntheticCamera::barLuma(bar) - 16) * 255.0 / 219.0));
        char colour[8];
        std::snprintf(colour, sizeof colour, "%02x%02x%02x", grey, grey, grey);
        graph += ",drawbox=x=" + std::to_string(from) + ":y=0:w=" + std::to_string(to - from) +
                 ":h=" + std::to_string(height) + ":color=0x" + colour + ":t=fill";
    }
    const int square = std::max(2, height / 8);
    graph += ",trim=end_frame=1,loop=loop=-1:size=1,setpts=N/30/TB[bars];color=c=white:s=" +
             std::to_string(square) + "x" + std::to_string(square) +
             ":r=30,format=yuv420p[square];[bars][square]overlay=x='mod(n*4\\,max(1\\,W-w))':y=0:"
             "eval=frame:format=yuv420";
    return graph;
}

// ffmpeg at the take's settings: H.264 veryfast, High, CABAC, no B-frames, a key frame every 2 s, the bit
// rates, encoder threads and look-ahead of the recorders' tracks; AAC at 48 kHz; every stream in its own
// 2-second fragmented-MP4 segments.
std::optional<FfmpegTakeResult> runFfmpegTake(const FfmpegTake& take) {
    const auto& folder = take.folder;
    FfmpegTakeResult result;
    result.encoderSettings = "screen " + describeEncoderSetting(take.screenTrack);
    if (take.cameraTrack) {
        result.encoderSettings += "; camera " + describeEncoderSetting(*take.cameraTrack);
    }
    auto video = [&](const std::string& rate, const std::string& name) {
        return std::vector<std::string>{"-c:v",
                                        "libx264",
                                        "-preset",
                                        "veryfast",
                                        "-profile:v",
                                        "high",
                                        "-coder",
                                        "cabac",
                                        "-bf",
                                        "0",
                                        "-g",
                                        "60",
                                        "-b:v",
                                        rate,
                                        "-forced-idr",
                                        "1",
                                        "-force_key_frames",
                                        "expr:gte(t,n_forced*2)",
                                        "-color_primaries",
                                        "bt709",
                                        "-color_trc",
                                        "bt709",
                                        "-colorspace",
                                        "bt709",
                                        "-color_range",
                                        "tv",
                                        "-f",
                                        "segment",
                                        "-segment_time",
                                        "2",
                                        "-segment_format",
                                        "mp4",
                                        "-segment_format_options",
                                        "movflags=frag_keyframe+empty_moov+default_base_moof",
                                        (folder / (name + "-%03d.mp4")).string()};
    };
    const std::string seconds = std::to_string(take.seconds);
    auto size = [](Size size) {
        return std::to_string(int(size.width)) + "x" + std::to_string(int(size.height));
    };
    const auto progress = folder / "progress";
    std::vector<std::string> arguments = {"-nostdin", "-hide_banner", "-loglevel",       "error",
                                          "-nostats", "-progress",    progress.string(), "-y"};
    auto add = [&](std::vector<std::string> more) {
        arguments.insert(arguments.end(), more.begin(), more.end());
    };
    // Inputs: 0 the display, then the sound sources in order, then the camera, each with ffmpeg's own input
    // queue, as a person runs it. The display and the sound are captured as they come; the camera's picture
    // is drawn at the rate a camera delivers it (-re), so it takes ffmpeg's time as a camera's frames do
    // rather than running ahead of the take. The pointer is drawn as the take draws it.
    add({"-f", "x11grab", "-framerate", "30", "-video_size", size(take.screenSize), "-draw_mouse",
         take.drawCursor ? "1" : "0", "-t", seconds, "-i", take.display + "+0,0"});
    for (const auto& source : take.soundSources) {
        add({"-f", "pulse", "-server", take.soundServer.substr(std::strlen("unix:")), "-sample_rate", "48000",
             "-channels", "2", "-t", seconds, "-i", source.first});
    }
    const bool camera = take.cameraCaptured && take.cameraTrack;
    if (camera) {
        add({"-re", "-f", "lavfi", "-t", seconds, "-i", testPatternCameraGraph(*take.cameraCaptured)});
    }
    // The scalers are ours: the screen capture samples points at its unscaled size, the camera's frames are
    // scaled bilinearly; and so is the colour conversion: BT.709 coefficients into video range, as the
    // streams are tagged (left to itself, ffmpeg converts RGB with BT.601's). Every grabbed picture is
    // encoded once, as the take encodes the frames its capture delivers: left to fill a constant rate, ffmpeg
    // repeated the picture before for 1,666 of 1,806 screen frames, which cost its encoder next to nothing.
    const std::string toVideoRange709 = ":out_color_matrix=bt709:out_range=tv,format=nv12";
    add({"-map", "0:v", "-vf", "scale=flags=neighbor" + toVideoRange709, "-fps_mode", "passthrough"});
    add(encoderOptions(take.screenTrack));
    add(video(std::to_string(take.screenTrack.averageBitRate), "screen"));
    if (camera) {
        // The camera's picture is video-range YUV already, as the camera's frames are: only scaled.
        add({"-map", std::to_string(1 + take.soundSources.size()) + ":v", "-vf",
             "scale=" + std::to_string(take.cameraTrack->width) + ":" +
                 std::to_string(take.cameraTrack->height) + ":flags=bilinear,format=nv12"});
        add(encoderOptions(*take.cameraTrack));
        add(video(std::to_string(take.cameraTrack->averageBitRate), "camera"));
    }
    for (std::size_t i = 0; i < take.soundSources.size(); ++i) {
        add({"-map", std::to_string(1 + i) + ":a", "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
             "-f", "segment", "-segment_time", "2", "-segment_format", "mp4", "-segment_format_options",
             "movflags=frag_keyframe+empty_moov+default_base_moof",
             (folder / (take.soundSources[i].second + "-%03d.mp4")).string()});
    }
    result.command = "ffmpeg";
    for (const auto& argument : arguments) {
        result.command += " " + argument;
    }
    const auto timeFile = folder / "time";
    std::vector<std::string> timed = {"-f", "%U %S %M", "-o", timeFile.string(), "/usr/bin/ffmpeg"};
    timed.insert(timed.end(), arguments.begin(), arguments.end());
    const pid_t server = xServerOf(take.display);
    if (server == 0) {
        std::fprintf(stderr, "no Xvfb serves %s\n", take.display.c_str());
        return std::nullopt;
    }
    const double serverBefore = cpuSecondsOf(server);
    const auto started = std::chrono::steady_clock::now();
    const auto timer = Subprocess::launch("/usr/bin/time", timed);
    // ffmpeg is the only child of /usr/bin/time.
    pid_t ffmpeg = 0;
    const std::string children =
        "/proc/" + std::to_string(timer->pid()) + "/task/" + std::to_string(timer->pid()) + "/children";
    while (ffmpeg == 0 && timer->isRunning()) {
        std::ifstream(children) >> ffmpeg;
        if (ffmpeg == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::optional<ResidentSetSampler> resident;
    if (ffmpeg != 0) {
        resident.emplace(ffmpeg);
    }
    const auto status = timer->waitForExit();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double serverSeconds = cpuSecondsOf(server) - serverBefore;
    if (resident) {
        resident->stop();
    }
    double user = 0, system = 0, maxKiB = 0;
    std::ifstream in(timeFile);
    if (!status.success() || !(in >> user >> system >> maxKiB)) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", result.command.c_str());
        return std::nullopt;
    }
    std::size_t segments = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        segments += entry.path().extension() == ".mp4";
    }
    const std::size_t streams = 1 + take.soundSources.size() + (camera ? 1 : 0);
    if (segments < streams * static_cast<std::size_t>(take.seconds / 2 - 2)) {
        std::fprintf(stderr, "ffmpeg wrote only %zu segments\n", segments);
        return std::nullopt;
    }
    // The report's frame count is the first video output's, the screen; its repeats are counted over every
    // output, and the camera's test picture needs none.
    TakeUsage& usage = result.usage;
    usage.cpuSeconds = user + system;
    usage.xServerCpuSeconds = serverSeconds - take.xServerIdleRate * wall;
    usage.peakMiB = maxKiB / 1024.0;
    usage.plateauMiB = resident ? resident->plateauMiB(take.seconds) : 0;
    usage.wallSeconds = wall;
    usage.lateSeconds = wall - take.seconds;
    usage.screenFrames = lastProgressValue(progress, "frame");
    usage.repeatedFrames = lastProgressValue(progress, "dup_frames");
    usage.droppedFrames = lastProgressValue(progress, "drop_frames");
    usage.screenKbps = kbpsOfFiles(folder, "screen-", take.seconds);
    usage.cameraKbps = kbpsOfFiles(folder, "camera-", take.seconds);
    return result;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (pid <= 0 || close == std::string::npos) {
        return 0;
    }
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stod(field);
        } else if (index == 15) {
            system = std::stod(field);
        }
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t xServerOf(const std::string& display) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline");
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        for (std::size_t at = 0; at < line.size();) {
            const auto end = line.find('\0', at);
            arguments.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (!arguments.empty() && std::filesystem::path(arguments[0]).filename() == "Xvfb" &&
            std::find(arguments.begin() + 1, arguments.end(), display) != arguments.end()) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return 0;
}

double idleXServerRate(pid_t server, double seconds) {
    const double before = cpuSecondsOf(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (cpuSecondsOf(server) - before) / seconds;
}

ResidentSetSampler::ResidentSetSampler(pid_t pid)
    : pid_(pid), start_(std::chrono::steady_clock::now()), thread_([this] {
          const std::string path = "/proc/" + std::to_string(pid_) + "/status";
          for (auto next = start_; !stopping_; next += std::chrono::milliseconds(200)) {
              std::this_thread::sleep_until(next);
              std::ifstream status(path);
              for (std::string line; std::getline(status, line);) {
                  if (line.rfind("VmRSS:", 0) == 0) {
                      const double seconds =
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
                      std::lock_guard lock(mutex_);
                      samples_.emplace_back(seconds, std::stod(line.substr(6)) / 1024.0);
                      break;
                  }
              }
          }
      }) {}

ResidentSetSampler::~ResidentSetSampler() {
    stop();
}

void ResidentSetSampler::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

double ResidentSetSampler::medianMiB(double from, double to) const {
    std::vector<double> values;
    std::lock_guard lock(mutex_);
    for (const auto& [seconds, mib] : samples_) {
        if (seconds >= from && seconds <= to) {
            values.push_back(mib);
        }
    }
    return values.empty() ? 0 : median(values);
}

// Keeps the display moving as a screen being worked on does: the background colour drifts and a box crosses
// it, at 30 frames per second, until killed.
int animate(const char* displayName) {
    xcb_connection_t* connection = xcb_connect(displayName, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint32_t frame = 0;; ++frame) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * frame / 30));
        const std::uint32_t background = ((frame * 2) % 256) << 16 | 0x3060;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &background);
        const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &all);
        const std::uint32_t foreground = 0xf0f0f0;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &foreground);
        const auto x = static_cast<std::int16_t>((frame * 12) % (screen->width_in_pixels - 320));
        const auto y = static_cast<std::int16_t>((frame * 7) % (screen->height_in_pixels - 180));
        const xcb_rectangle_t box{x, y, 320, 180};
        xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &box);
        xcb_flush(connection);
        if (xcb_connection_has_error(connection) != 0) {
            return 0;
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printTakeUsage(const char* name, int width, const TakeUsage& usage) {
    std::printf("  %-*s %6.2f s wall (%+.2f s late), %5lld screen frames encoded, %6.2f CPU s + X server "
                "%5.2f s, RSS %6.1f MiB plateau (%6.1f peak), screen %5.0f + camera %4.0f kbit/s\n",
                width, name, usage.wallSeconds, usage.lateSeconds, usage.screenFrames, usage.cpuSeconds,
                usage.xServerCpuSeconds, usage.plateauMiB, usage.peakMiB, usage.screenKbps, usage.cameraKbps);
}

} // namespace qv::bench
