#pragma once

#include "TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace qv {

class Subprocess;

// A private PulseAudio server for one test: its own runtime folder and socket, a null sink "qv_sink" as the
// only (so default) sink, stopped on destruction. Never touches the user's sound server. Throws
// std::runtime_error when it cannot start.
class PulseSession {
public:
    static constexpr const char* kSink = "qv_sink";

    PulseSession();
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    // "unix:<folder>/native": for pa_context_connect or a child's PULSE_SERVER.
    const std::string& server() const { return server_; }

    // pactl load-module; returns the module index. Throws std::runtime_error on failure.
    int loadModule(const std::string& name, const std::string& arguments = {});
    void unloadModule(int index);

    // Stops and continues the server (SIGSTOP, SIGCONT): a client that connects meanwhile waits for its
    // answer, as it does while a sound server starts.
    void pause();
    void resume();

    // Runs pactl, pacat, ... against this server to completion; returns the exit code (-1: no normal exit).
    int run(std::vector<std::string> argv) const;

    // Plays a sine tone (float32 little-endian, 48 kHz, stereo) into `sink` for `seconds`, in the background.
    // Destroying the returned process stops it.
    std::unique_ptr<Subprocess> playTone(const std::string& sink, double hz, double seconds,
                                         double amplitude = 0.5);

private:
    TempDir folder_{"qv-pulse"};
    std::string server_;
    std::unique_ptr<Subprocess> daemon_;
    int toneFiles_ = 0;
};

} // namespace qv
