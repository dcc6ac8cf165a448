/*
 * Runs a PulseAudio daemon as a child process and drives it with the command-line clients. The
 * constructor fixes the socket path inside the temporary folder, launches the daemon and polls it
 * until it answers; the other methods rely on that address and on the daemon still being there.
 * Daemon and clients get the same environment entries, which is what keeps them talking to each
 * other over that socket.
 */
#include "PulseSession.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"

#include <cmath>
#include <csignal>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace qv {
namespace {

using namespace std::chrono_literals;

// HOME and the runtime folder both point into the session's folder, so settings and state files
// are looked up there and not in the user's own folders.
std::vector<std::string> pulseEnvironment(const std::filesystem::path& folder, const std::string& server) {
    return {"XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string(), "PULSE_SERVER=" + server};
}

} // namespace

PulseSession::PulseSession() {
    const auto socket = folder_ / "native";
    server_ = "unix:" + socket.string();
    // Off the session bus: every daemon there claims the same well-known name, so a second test running at
    // the same time would find it taken and exit.
    std::vector<std::string> arguments = {"-u", "DBUS_SESSION_BUS_ADDRESS"};
    // env accepts options such as -u only ahead of the variables, so these entries follow it, and
    // the command comes last.
    for (auto& entry : pulseEnvironment(folder_.path(), server_)) {
        arguments.push_back(entry);
    }
    // -n skips the default start-up script, so only the modules named here are loaded. The
    // negative idle time keeps the daemon alive while no client is connected.
    arguments.insert(arguments.end(),
                     {"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--disable-shm=yes", "-n",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                      std::string("--load=module-null-sink sink_name=") + kSink});
    daemon_ = Subprocess::launch("/usr/bin/env", arguments);
    // A daemon that has exited ends the wait at once instead of using up the 15 s; the check after
    // it tells that case from a server that answers.
    const bool up = test::waitUntil(15s, [&] {
        return !daemon_->isRunning() || run({"pactl", "info"}) == 0;
    });
    if (!up || !daemon_->isRunning()) {
        throw std::runtime_error("PulseSession: pulseaudio did not start");
    }
}

// Waits for the daemon's end in the body, before the members are destroyed, so that the folder
// with its socket is removed only afterwards.
PulseSession::~PulseSession() {
    daemon_->terminate(2s);
    daemon_->waitForExit();
}

int PulseSession::run(std::vector<std::string> argv) const {
    return test::runWithEnvironment(pulseEnvironment(folder_.path(), server_), std::move(argv));
}

void PulseSession::pause() {
    ::kill(daemon_->pid(), SIGSTOP);
}

void PulseSession::resume() {
    ::kill(daemon_->pid(), SIGCONT);
}

// Launches pactl itself instead of going through run(), which returns only the exit code: the
// module index is what pactl prints.
int PulseSession::loadModule(const std::string& name, const std::string& arguments) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (auto& entry : pulseEnvironment(folder_.path(), server_)) {
        argv.push_back(entry);
    }
    argv.insert(argv.end(), {"/usr/bin/pactl", "load-module", name});
    // All module arguments travel as one argv entry, unsplit; an empty string is left out rather
    // than passed as an empty argument.
    if (!arguments.empty()) {
        argv.push_back(arguments);
    }
    const auto result = Subprocess::run(argv.front(), {argv.begin() + 1, argv.end()});
    const std::string output(result.standardOutput.begin(), result.standardOutput.end());
    if (!result.status.success()) {
        throw std::runtime_error("PulseSession: cannot load " + name + " " + arguments);
    }
    // stoi stops at the first character that is not a digit, so the line break after the index
    // does no harm: "23\n" gives 23.
    return std::stoi(output);
}

void PulseSession::unloadModule(int index) {
    if (run({"pactl", "unload-module", std::to_string(index)}) != 0) {
        throw std::runtime_error("PulseSession: cannot unload module " + std::to_string(index));
    }
}

std::unique_ptr<Subprocess> PulseSession::playTone(const std::string& sink, double hz, double seconds,
                                                   double amplitude) {
    constexpr int kRate = 48000;
    // The counter gives each tone its own file, so a second call does not overwrite what an
    // earlier player may still be reading.
    const auto file = folder_ / ("tone-" + std::to_string(toneFiles_++) + ".raw");
    {
        // The inner scope closes the stream, and so flushes it, before the player opens the file.
        std::ofstream out(file, std::ios::binary);
        // Half a second makes 24000 frames, or 192000 bytes at two 4-byte samples each. A fraction
        // of a frame is cut off. kRate must agree with the --rate given to the player.
        const auto frames = static_cast<long>(seconds * kRate);
        for (long i = 0; i < frames; ++i) {
            const auto value =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate));
            out.write(reinterpret_cast<const char*>(&value), sizeof value); // left
            out.write(reinterpret_cast<const char*>(&value), sizeof value); // right
        }
    }
    auto arguments = pulseEnvironment(folder_.path(), server_);
    // The server holds a second of the tone: a player starved of the processor on a loaded machine would
    // otherwise let the sink run dry and play silence into what the test records.
    arguments.insert(arguments.end(),
                     {"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--latency-msec=1000", "--device=" + sink, file.string()});
    return Subprocess::launch("/usr/bin/env", arguments);
}

} // namespace qv
