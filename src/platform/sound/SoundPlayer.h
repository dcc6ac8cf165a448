#pragma once

// Short interface sounds (clicks, alert bumps, the end of a take): decoded with FFmpeg, played through the
// sound server on a thread of their own, so that no caller ever waits for a sound.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// A whole sound in memory: interleaved 32-bit float samples.
struct DecodedSound {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;
};

/// Decodes the first audio stream of the file at `path` (any format FFmpeg reads: WAV, MP3 ...) into at most
/// two interleaved float channels at the file's own rate. Throws qv::Error with FFmpeg's reason, or
/// LibavUnavailable when FFmpeg cannot be loaded.
DecodedSound decodeSound(const std::filesystem::path& path);

/// Plays sounds from one folder of resources, one at a time: each new sound takes the single player slot,
/// which stops and releases the sound playing before. The slot is guarded by a mutex, so the main thread and
/// the recording controller may start sounds at the same moment. Thread-safe.
class SoundPlayer {
public:
    struct Options {
        /// Where "<name>.<extension>" files are looked up.
        std::filesystem::path soundFolder;
        /// The sound server ("unix:/run/.../native"); none: the default server.
        std::optional<std::string> server;
    };

    /// The folder of the program's own sounds: "bundle/sounds" under the main bundle's folder.
    static std::filesystem::path bundleSoundFolder();
    /// The process-wide player over bundleSoundFolder() and the default server, made on first use.
    static SoundPlayer& shared();

    explicit SoundPlayer(Options options);
    /// Stops the sound in the slot.
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    /// Plays "<name>.<extension>" `loops` more times after the first (negative: until replaced) at `volume`
    /// (0...1) and returns at once. A missing resource plays nothing and reports nothing; a file that cannot
    /// be decoded logs "[playSound] Error <reason>" and leaves the slot as it was.
    void playSound(const std::string& name, const std::string& extension, int loops = 0, float volume = 0.5f);

    /// The name ("end.mp3") of the sound in the slot; none before the first sound.
    std::optional<std::string> currentSound() const;
    /// Waits until the sound in the slot has been handed to the server completely (or was stopped). For
    /// callers that must not end before their sound, and for tests.
    void waitForCurrentSound();

private:
    class Player;

    Options options_;
    mutable std::mutex slotLock_;
    std::shared_ptr<Player> slot_;
};

/// SoundPlayer::shared().playSound: the program's short-sound function.
void playSound(const std::string& name, const std::string& extension, int loops = 0, float volume = 0.5f);

} // namespace qv
