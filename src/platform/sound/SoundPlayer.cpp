/*
 * Decodes a short sound file with FFmpeg into interleaved floats and plays it through PulseAudio's
 * simple API. playSound checks the name, decodes on the calling thread and hands the samples to a
 * Player, whose own thread writes them to the sound server in small pieces. The player sits in a
 * single slot under slotLock_; putting a new one there releases the old one, and a Player's
 * destructor stops its thread and joins it. That join can take a moment, so players are released
 * only after slotLock_ has been let go. Failures to decode or play end in the log and do not reach
 * playSound's caller.
 */
#include "platform/sound/SoundPlayer.h"

#include "platform/base/AsciiText.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/LogSink.h"
#include "platform/base/SharedLibraries.h"
#include "platform/media/Libav.h"
#include "platform/media/LibavSupport.h"

#include <algorithm>
#include <array>
#include <condition_variable>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace qv {

namespace {

constexpr const char* kErrorDomain = "SoundPlayer";

// Playback is handed over in small pieces against a short server buffer, so a replaced sound stops within
// a few hundredths of a second.
constexpr int kChunkMilliseconds = 20;
// Becomes tlength in play(): for 48 kHz stereo floats, 384 bytes per millisecond times 100 gives
// 38400 bytes.
constexpr int kServerBufferMilliseconds = 100;

// The list is expanded twice, to declare the members of LibpulseSimple and to look them up in
// open(), so a function play() starts using has to be added here only.
#define QV_LIBPULSE_SIMPLE_FUNCTIONS(X)                                                                      \
    X(pa_bytes_per_second)                                                                                   \
    X(pa_simple_drain)                                                                                       \
    X(pa_simple_flush)                                                                                       \
    X(pa_simple_free)                                                                                        \
    X(pa_simple_new)                                                                                         \
    X(pa_simple_write)                                                                                       \
    X(pa_strerror)

// The sound server's simple playback functions, looked up when the first sound plays rather than linked: the
// client library brings a dozen others that the launch would load before main.
struct LibpulseSimple {
    QV_LIBPULSE_SIMPLE_FUNCTIONS(QV_LIBRARY_FUNCTION)

    static constexpr const char* kCategory = "SoundPlayer";
    static constexpr const char* kLibraryName = "libpulse-simple";
    // Gives either the filled function table or a string in its place; play() gets at the table
    // through loadedOrNull and sees null when there is none.
    static std::variant<LibpulseSimple, std::string> open() {
        static constexpr std::array<const char*, 1> kSonames = {"libpulse-simple.so.0"};
        SharedLibraries library(kSonames);
        LibpulseSimple functions;
        // The handle also finds what the library's own dependency, libpulse, defines.
        QV_LIBPULSE_SIMPLE_FUNCTIONS(QV_RESOLVE_LIBRARY_FUNCTION)
        return functions;
    }
};

void logError(const std::string& message) {
    const auto subsystem =
        asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    writeLog(LogLevel::error, subsystem, "SoundPlayer", message);
}

// Turns a negative FFmpeg code into an Error that carries both the code and its text. Being
// noreturn, it lets the checks in decodeSound go on without an else branch.
[[noreturn]] void fail(const std::string& what, int code) {
    throw Error(kErrorDomain, code, what + ": " + averrorText(code));
}

// FFmpeg's closing functions take the address of the pointer and null it. Here that is the
// operator's own parameter, which is enough because unique_ptr gives up its pointer by itself.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { libav().avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { libav().avcodec_free_context(&context); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { libav().swr_free(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { libav().av_packet_free(&packet); }
};

} // namespace

// Runs demuxer, decoder and resampler in turn and collects the whole sound in memory. Each FFmpeg
// object goes into a unique_ptr as soon as it exists, so a throw from fail() at any later step
// releases the earlier ones.
DecodedSound decodeSound(const std::filesystem::path& path) {
    const Libav& av = libav();
    AVFormatContext* rawFormat = nullptr;
    if (int rc = av.avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr); rc < 0) {
        fail("cannot open " + path.filename().string(), rc);
    }
    // Ownership starts only after a successful open: avformat_open_input frees the context itself
    // when it fails.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (int rc = av.avformat_find_stream_info(format.get(), nullptr); rc < 0) {
        fail("cannot read " + path.filename().string(), rc);
    }
    const AVCodec* codec = nullptr;
    // The call also picks the decoder for the stream. A negative index is itself the FFmpeg error
    // code, so it is passed on as the reason.
    const int streamIndex = av.av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec) {
        fail("no audio in " + path.filename().string(),
             streamIndex < 0 ? streamIndex : AVERROR_DECODER_NOT_FOUND);
    }
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(av.avcodec_alloc_context3(codec));
    if (!decoder) {
        fail("cannot allocate a decoder", AVERROR(ENOMEM));
    }
    // The decoder needs the stream's parameters, such as rate, channels and codec extradata,
    // before avcodec_open2.
    av.avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar);
    if (int rc = av.avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        fail("cannot open the decoder", rc);
    }
    if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0) {
        fail("no sample rate or channels in " + path.filename().string(), AVERROR_INVALIDDATA);
    }

    DecodedSound sound;
    sound.sampleRate = decoder->sample_rate;
    // Mono stays mono, stereo stays stereo, and a 5.1 file with six channels is mixed down to two.
    sound.channels = std::min(decoder->ch_layout.nb_channels, 2);
    AVChannelLayout outLayout;
    av.av_channel_layout_default(&outLayout, sound.channels);
    SwrContext* rawResampler = nullptr;
    // Input and output rates are equal, so the resampler only changes the sample format and, above
    // two channels, the layout.
    if (int rc = av.swr_alloc_set_opts2(&rawResampler, &outLayout, AV_SAMPLE_FMT_FLT, sound.sampleRate,
                                        &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0,
                                        nullptr);
        rc < 0) {
        fail("cannot convert the samples", rc);
    }
    std::unique_ptr<SwrContext, ResamplerFreer> resampler(rawResampler);
    if (int rc = av.swr_init(resampler.get()); rc < 0) {
        fail("cannot convert the samples", rc);
    }

    std::unique_ptr<AVFrame, FrameFreer> frame(av.av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av.av_packet_alloc());
    // Takes every frame the decoder has ready and appends it to sound.samples. The loop ends when
    // the decoder wants more input, is at its end or reports an error.
    auto drainFrames = [&] {
        while (av.avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            // The output size is known only as an upper bound beforehand, so the vector grows by
            // that bound and is then cut to what was converted. With 1152 stereo samples
            // converted, 2304 floats stay; a negative result counts as 0 and adds nothing.
            const int capacity = av.swr_get_out_samples(resampler.get(), frame->nb_samples);
            const std::size_t offset = sound.samples.size();
            sound.samples.resize(offset + static_cast<std::size_t>(capacity) * sound.channels);
            auto* out = reinterpret_cast<std::uint8_t*>(sound.samples.data() + offset);
            const int converted =
                av.swr_convert(resampler.get(), &out, capacity,
                               const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
            sound.samples.resize(offset + static_cast<std::size_t>(std::max(converted, 0)) * sound.channels);
            av.av_frame_unref(frame.get());
        }
    };
    while (av.av_read_frame(format.get(), packet.get()) >= 0) {
        // Packets of other streams, such as a cover picture in an MP3, are passed over, and so is
        // a packet the decoder refuses.
        if (packet->stream_index == streamIndex && av.avcodec_send_packet(decoder.get(), packet.get()) == 0) {
            drainFrames();
        }
        // Needed for skipped packets too, since av_read_frame hands over a new reference each
        // time.
        av.av_packet_unref(packet.get());
    }
    // A null packet tells the decoder that the input has ended, so it gives out the frames it was
    // still holding back; without it the end of a sound could be missing.
    av.avcodec_send_packet(decoder.get(), nullptr);
    drainFrames();
    if (sound.samples.empty()) {
        fail("no samples in " + path.filename().string(), AVERROR_INVALIDDATA);
    }
    return sound;
}

/// One sound on its own thread. Destroying the player stops the sound and waits for the thread.
class SoundPlayer::Player {
public:
    // The volume is applied to the samples once, before the thread exists, so play() can read them
    // without a lock. A volume of 1.5 is held to 1.0, and 0.5 halves each sample.
    Player(std::string name, DecodedSound sound, int loops, float volume, std::optional<std::string> server)
        : name_(std::move(name)), sound_(std::move(sound)), loops_(loops), server_(std::move(server)) {
        const float gain = std::clamp(volume, 0.0f, 1.0f);
        for (float& sample : sound_.samples) {
            sample *= gain;
        }
        thread_ = std::thread([this] { run(); });
    }

    // The thread looks at stopped_ between chunks, so the join lasts for the write in progress, or
    // for the final drain if all chunks are written. It must finish before the members go, because
    // the thread reads sound_ and name_.
    ~Player() {
        {
            std::lock_guard lock(lock_);
            stopped_ = true;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    const std::string& name() const { return name_; }

    // Returns at once when the sound is already over, because done_ is never set back to false.
    void waitUntilDone() {
        std::unique_lock lock(lock_);
        doneChanged_.wait(lock, [this] { return done_; });
    }

private:
    bool isStopped() {
        std::lock_guard lock(lock_);
        return stopped_;
    }

    // done_ is set after play() returns by any path, including a missing library or a failed
    // connection, so waitUntilDone does not hang on a sound that never started.
    void run() {
        play();
        std::lock_guard lock(lock_);
        done_ = true;
        doneChanged_.notify_all();
    }

    void play() {
        const auto* pulse = loadedOrNull<LibpulseSimple>();
        if (pulse == nullptr) {
            return; // why was logged once, when the library would not load
        }
        // The format has to match what decodeSound produces: interleaved 32-bit floats.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(sound_.sampleRate),
                            static_cast<std::uint8_t>(sound_.channels)};
        const std::uint32_t bytesPerMs = static_cast<std::uint32_t>(pulse->pa_bytes_per_second(&spec) / 1000);
        pa_buffer_attr attributes{};
        // The value -1 leaves a field to the server's default; only tlength, the amount buffered
        // ahead, is chosen here.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = bytesPerMs * kServerBufferMilliseconds;
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* stream =
            pulse->pa_simple_new(server_ ? server_->c_str() : nullptr, "Quorvia", PA_STREAM_PLAYBACK, nullptr,
                                 name_.c_str(), &spec, nullptr, &attributes, &error);
        if (!stream) {
            logError("[playSound] Error " + std::string(pulse->pa_strerror(error)));
            return;
        }
        const std::size_t frameFloats = static_cast<std::size_t>(sound_.channels);
        // Counted in floats and always in whole frames, so no write splits a left and right pair:
        // 44100 * 20 / 1000 is 882 frames, or 1764 floats in stereo.
        const std::size_t chunk =
            static_cast<std::size_t>(sound_.sampleRate) * kChunkMilliseconds / 1000 * frameFloats;
        // With loops 0 there is one pass, with 2 there are three, and a negative value repeats
        // until stopped_ is set.
        for (int pass = 0; loops_ < 0 || pass <= loops_; ++pass) {
            for (std::size_t at = 0; at < sound_.samples.size(); at += chunk) {
                if (isStopped()) {
                    // Drops what the server still has buffered, so the sound does not play on
                    // after the stop.
                    pulse->pa_simple_flush(stream, &error);
                    pulse->pa_simple_free(stream);
                    return;
                }
                // The last piece may be shorter: 4000 floats in chunks of 1764 go out as 1764,
                // 1764 and 472.
                const std::size_t count = std::min(chunk, sound_.samples.size() - at);
                if (pulse->pa_simple_write(stream, sound_.samples.data() + at, count * sizeof(float),
                                           &error) < 0) {
                    logError("[playSound] Error " + std::string(pulse->pa_strerror(error)));
                    pulse->pa_simple_free(stream);
                    return;
                }
            }
        }
        // Waits until the server has played what it holds; freeing the stream straight away would
        // cut off the end.
        pulse->pa_simple_drain(stream, &error);
        pulse->pa_simple_free(stream);
    }

    const std::string name_;
    DecodedSound sound_;
    const int loops_;
    const std::optional<std::string> server_;
    // Guards stopped_ and done_, the two flags shared between the playing thread and the others.
    std::mutex lock_;
    std::condition_variable doneChanged_;
    bool stopped_ = false;
    bool done_ = false;
    std::thread thread_;
};

std::filesystem::path SoundPlayer::bundleSoundFolder() {
    return Bundle::main()->bundlePath() / "bundle" / "sounds";
}

SoundPlayer& SoundPlayer::shared() {
    static SoundPlayer player(Options{bundleSoundFolder(), std::nullopt});
    return player;
}

SoundPlayer::SoundPlayer(Options options) : options_(std::move(options)) {}

// The player is moved out under the lock but destroyed with `last`, after the lock is released, so
// the join does not hold slotLock_.
SoundPlayer::~SoundPlayer() {
    std::shared_ptr<Player> last;
    {
        std::lock_guard lock(slotLock_);
        last = std::move(slot_);
    }
}

void SoundPlayer::playSound(const std::string& name, const std::string& extension, int loops, float volume) {
    const std::string fileName = name + "." + extension;
    // A name is one plain component: nothing outside the sound folder is ever opened.
    if (name.empty() || fileName.find('/') != std::string::npos || name.front() == '.') {
        return;
    }
    const auto path = options_.soundFolder / fileName;
    std::error_code ec;
    // The error_code form does not throw, so an unreadable folder is treated like a missing sound.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return;
    }
    DecodedSound sound;
    try {
        sound = decodeSound(path);
    } catch (const std::exception& error) {
        logError(std::string("[playSound] Error ") + error.what());
        return;
    }
    // The new player's thread starts here, before the old player leaves the slot, so the two can
    // overlap briefly.
    auto player = std::make_shared<Player>(fileName, std::move(sound), loops, volume, options_.server);
    std::shared_ptr<Player> replaced;
    {
        std::lock_guard lock(slotLock_);
        replaced = std::exchange(slot_, std::move(player));
    }
    // The replaced sound stops here, outside the slot's lock.
}

// A sound that has finished stays in the slot, so its name is still returned until another takes
// its place.
std::optional<std::string> SoundPlayer::currentSound() const {
    std::lock_guard lock(slotLock_);
    if (!slot_) {
        return std::nullopt;
    }
    return slot_->name();
}

// Waits on its own copy of the pointer: the player stays alive meanwhile, and slotLock_ is free
// for playSound and currentSound.
void SoundPlayer::waitForCurrentSound() {
    std::shared_ptr<Player> current;
    {
        std::lock_guard lock(slotLock_);
        current = slot_;
    }
    if (current) {
        current->waitUntilDone();
    }
}

void playSound(const std::string& name, const std::string& extension, int loops, float volume) {
    SoundPlayer::shared().playSound(name, extension, loops, volume);
}

} // namespace qv
