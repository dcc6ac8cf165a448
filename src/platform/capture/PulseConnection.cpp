/*
 * Connects to a PulseAudio server and records from its sources. A connection owns a threaded loop
 * and a context; the loop's lock guards both, and the server's answers arrive as callbacks on the
 * loop's thread with that lock held. Blocking calls start a request, wait on the loop and are
 * woken when a callback signals it. A record stream shares its connection's loop: its constructor
 * waits until the stream is ready, after which callbacks stamp the samples and pass them on, until
 * stop() detaches them.
 */
#include "platform/capture/PulseConnection.h"

#include "platform/base/SharedLibraries.h"
#include "platform/capture/AudioTimeline.h"
#include "platform/capture/Libpulse.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace qv {

namespace {

// Record fragments of 10 ms keep capture latency low without waking the loop too often.
constexpr std::uint32_t kFragmentMs = 10;

Error pulseError(int code, std::string_view what) {
    return Error(std::string(kPulseErrorDomain), code,
                 std::string(what) + ": " + libpulse().pa_strerror(code));
}

// Runs an operation to its end; the operation's callback signals the loop.
void await(pa_threaded_mainloop* loop, pa_operation* operation) {
    // No operation means that the request could not be sent. There is nothing to wait for, and
    // callers that need the answer check the connection again afterwards.
    if (operation == nullptr) {
        return;
    }
    // The state is tested again after each wake-up, because context and stream changes signal the
    // same loop. Waiting releases the lock, which lets the loop's thread make progress. A
    // disconnect cancels the operation, which ends this loop too.
    while (libpulse().pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        libpulse().pa_threaded_mainloop_wait(loop);
    }
    libpulse().pa_operation_unref(operation);
}

} // namespace

// Callbacks on the loop's thread already hold the lock, and libpulse forbids locking from there.
// The guard then does nothing, so the same methods work from callbacks and from other threads.
PulseConnection::Lock::Lock(pa_threaded_mainloop* loop)
    : loop_(loop), locked_(libpulse().pa_threaded_mainloop_in_thread(loop) == 0) {
    if (locked_) {
        libpulse().pa_threaded_mainloop_lock(loop_);
    }
}

PulseConnection::Lock::~Lock() {
    if (locked_) {
        libpulse().pa_threaded_mainloop_unlock(loop_);
    }
}

PulseConnection::PulseConnection(std::string serverAddress) : serverAddress_(std::move(serverAddress)) {}

std::shared_ptr<PulseConnection> PulseConnection::connect(const std::string& serverAddress,
                                                          const std::string& clientName) {
    // No connection is made while a launch builds its first window, which needs none: the library's loading
    // and the connection's threads would slow it down.
    LaunchLoadHold::wait();
    // The object exists before open() runs, so when open() throws, the destructor stops the loop
    // and releases what had been created.
    std::shared_ptr<PulseConnection> connection(new PulseConnection(serverAddress));
    connection->open(clientName);
    return connection;
}

// The order matters: the callbacks are set before the thread starts, when nothing else can touch
// the context, and the connection is made under the lock once the loop can serve it.
void PulseConnection::open(const std::string& clientName) {
    loop_ = libpulse().pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        throw Error(std::string(kPulseErrorDomain), PA_ERR_INTERNAL, "Cannot create the PulseAudio loop");
    }
    libpulse().pa_threaded_mainloop_set_name(loop_, "qv.pulse");
    context_ = libpulse().pa_context_new(libpulse().pa_threaded_mainloop_get_api(loop_), clientName.c_str());
    if (context_ == nullptr) {
        throw Error(std::string(kPulseErrorDomain), PA_ERR_INTERNAL, "Cannot create the PulseAudio context");
    }
    libpulse().pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    // The event's details are dropped: the owner learns only that something changed (false,
    // against true for a lost connection) and has to read the lists again. It is called on the
    // loop's thread, so it must not make the blocking requests itself.
    libpulse().pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            if (connection->change_) {
                connection->change_(false);
            }
        },
        this);
    if (libpulse().pa_threaded_mainloop_start(loop_) < 0) {
        throw Error(std::string(kPulseErrorDomain), PA_ERR_INTERNAL, "Cannot start the PulseAudio loop");
    }
    // Held to the end of open(). On a throw it is released before the connection's destructor
    // runs, which has to stop the loop without holding the lock.
    Lock lock(loop_);
    // A null address lets libpulse choose its default server. PA_CONTEXT_NOAUTOSPAWN keeps it from
    // starting a server when none is running.
    if (libpulse().pa_context_connect(context_, serverAddress_.empty() ? nullptr : serverAddress_.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw lastError("Cannot connect to the sound server");
    }
    // No wake-up can be missed: the lock is held from the connect call through each state check
    // and is given up only inside the wait, and onContextState signals each change.
    while (true) {
        const pa_context_state_t state = libpulse().pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            throw lastError("Cannot connect to the sound server");
        }
        libpulse().pa_threaded_mainloop_wait(loop_);
    }
    // Subscribing is possible only once the context is ready. Server events are included because a
    // change of the default source or sink arrives as one.
    await(loop_,
          libpulse().pa_context_subscribe(
              context_,
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                  PA_SUBSCRIPTION_MASK_SERVER),
              [](pa_context*, int, void* loop) {
                  libpulse().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
              },
              loop_));
}

// Stopping the loop first ends its thread, so the calls below need no lock. This must therefore
// not run on the loop's thread or with the lock held.
PulseConnection::~PulseConnection() {
    if (loop_ != nullptr) {
        libpulse().pa_threaded_mainloop_stop(loop_);
    }
    if (context_ != nullptr) {
        // Disconnecting moves the context to its terminated state; with the callback still set,
        // that would be reported to the owner as a lost connection.
        libpulse().pa_context_set_state_callback(context_, nullptr, nullptr);
        libpulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        libpulse().pa_context_disconnect(context_);
        libpulse().pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
        // Freed last, since the context works through this loop's API until it is released.
        libpulse().pa_threaded_mainloop_free(loop_);
    }
}

void PulseConnection::onContextState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    const pa_context_state_t state = libpulse().pa_context_get_state(context);
    // lost_ makes the loss a one-time report, even if a second final state follows.
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !connection->lost_) {
        connection->lost_ = true;
        if (connection->change_) {
            connection->change_(true);
        }
    }
    // Signalled on each change, not just on success, so that open() and pending requests also wake
    // up when the connection fails.
    libpulse().pa_threaded_mainloop_signal(connection->loop_, 0);
}

Error PulseConnection::lastError(std::string_view what) const {
    return pulseError(context_ != nullptr ? libpulse().pa_context_errno(context_) : PA_ERR_INTERNAL, what);
}

// Needs the loop's lock, or the loop's own thread, like each read of the context's state.
void PulseConnection::ensureConnected() const {
    if (libpulse().pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw pulseError(PA_ERR_CONNECTIONTERMINATED, "The sound server is gone");
    }
}

bool PulseConnection::isConnected() const {
    Lock lock(loop_);
    return libpulse().pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::setChangeCallback(ChangeCallback callback) {
    ChangeCallback previous;
    {
        Lock lock(loop_);
        // Callbacks run under this lock, so once another thread has made the swap, the previous
        // callback is neither running nor called again.
        previous = std::exchange(change_, std::move(callback));
    }
    // Destroyed outside the lock: its captures may own things that take the lock when they go.
}

// Must be called off the loop's thread, as it waits. The request can live on the stack because the
// function does not return before the operation has ended.
std::vector<PulseConnection::SourceInfo> PulseConnection::sources() {
    struct Request {
        pa_threaded_mainloop* loop;
        std::vector<SourceInfo> sources;
    } request{loop_, {}};
    Lock lock(loop_);
    ensureConnected();
    await(loop_, libpulse().pa_context_get_source_info_list(
                     context_,
                     [](pa_context*, const pa_source_info* info, int eol, void* data) {
                         auto* request = static_cast<Request*>(data);
                         // The callback runs once per source and then once more with eol set,
                         // without a source. Only that last call signals the waiting thread.
                         if (eol != 0 || info == nullptr) {
                             libpulse().pa_threaded_mainloop_signal(request->loop, 0);
                             return;
                         }
                         SourceInfo source;
                         // The info and its strings are valid only during the callback, so they
                         // are copied into the result.
                         source.name = info->name != nullptr ? info->name : "";
                         source.description = info->description != nullptr ? info->description : source.name;
                         source.index = info->index;
                         // A monitor source carries the index of the sink it listens to; a real
                         // input has PA_INVALID_INDEX there.
                         source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                         source.sampleRate = info->sample_spec.rate;
                         source.channels = info->sample_spec.channels;
                         source.suspended = info->state == PA_SOURCE_SUSPENDED;
                         request->sources.push_back(std::move(source));
                     },
                     &request));
    // A connection lost during the wait cancels the operation and may leave the list incomplete.
    // Checking again turns that into an error rather than a short list.
    ensureConnected();
    return std::move(request.sources);
}

// Works like sources(), but the answer is a single call, so the callback signals each time.
// Without server info both names stay empty.
PulseConnection::ServerInfo PulseConnection::serverInfo() {
    struct Request {
        pa_threaded_mainloop* loop;
        ServerInfo server;
    } request{loop_, {}};
    Lock lock(loop_);
    ensureConnected();
    await(loop_, libpulse().pa_context_get_server_info(
                     context_,
                     [](pa_context*, const pa_server_info* info, void* data) {
                         auto* request = static_cast<Request*>(data);
                         if (info != nullptr) {
                             request->server.defaultSourceName =
                                 info->default_source_name != nullptr ? info->default_source_name : "";
                             request->server.defaultSinkName =
                                 info->default_sink_name != nullptr ? info->default_sink_name : "";
                         }
                         libpulse().pa_threaded_mainloop_signal(request->loop, 0);
                     },
                     &request));
    ensureConnected();
    return request.server;
}

// Everything the stream's callbacks need. It lives on the heap because its address is handed to
// libpulse, and after the constructor its fields are used under the loop's lock.
struct PulseRecordStream::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    DataCallback onData;
    EventCallback onEvent;
    Clock* clock = nullptr;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    // Separates the two phases of onState: before it is set, the constructor handles failures;
    // afterwards they go to the owner as events.
    bool ready = false;
    bool stopped = false;
    // Filled by the constructor, which knows the rate, before the callbacks that use it are
    // registered.
    std::optional<AudioTimeline> timeline;

    Clock::HostTime timestamp(std::size_t frames, std::size_t unread) {
        // The oldest unread sample was captured one stream latency ago.
        pa_usec_t latency = 0;
        int negative = 0;
        std::optional<Clock::Duration> back;
        // Without timing data, or with a negative latency, no capture time can be derived, and the
        // timeline gets an empty value instead of a guess.
        if (libpulse().pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
            back = std::chrono::microseconds(latency);
        }
        return timeline->stamp(frames, clock->hostNow(), back, unread);
    }

    void report(Event event, const Error* error) {
        if (onEvent && !stopped) {
            onEvent(event, error);
        }
    }

    // Drains all that is readable, one fragment at a time. A stereo frame is 8 bytes, so 3840
    // bytes are 480 frames.
    static void onRead(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<State*>(data);
        const std::size_t frameBytes = sizeof(float) * self->channels;
        std::size_t readable = 0;
        // pa_stream_readable_size returns (size_t)-1 on error, which would otherwise pass as a
        // huge amount of data. stopped is tested first because the data callback may have called
        // stop().
        while (!self->stopped && (readable = libpulse().pa_stream_readable_size(stream)) > 0 &&
               readable != static_cast<std::size_t>(-1)) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            // A length of zero means an empty buffer: there is no fragment to drop.
            if (libpulse().pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) {
                return;
            }
            const std::size_t frames = length / frameBytes;
            if (bytes == nullptr) {
                // A hole: the samples are gone, and the data after it keeps its place.
                self->timeline->skip(frames);
            } else if (frames > 0) {
                // Peeking does not consume, so the readable amount still includes this fragment:
                // with 7680 stereo bytes waiting and 3840 peeked, 480 frames are stamped with 960
                // unread.
                const Clock::HostTime first = self->timestamp(frames, readable / frameBytes);
                if (self->onData) {
                    self->onData(static_cast<const float*>(bytes), frames, first);
                }
            }
            if (self->stopped) {
                return; // stop() from the callback already dropped the stream's data
            }
            // Holes are dropped as well; until then, peeking would return the same fragment again.
            libpulse().pa_stream_drop(stream);
        }
    }

    static void onState(pa_stream* stream, void* data) {
        auto* self = static_cast<State*>(data);
        libpulse().pa_threaded_mainloop_signal(self->loop, 0);
        if (!self->ready) {
            if (libpulse().pa_stream_get_state(stream) == PA_STREAM_READY) {
                // The server records for the stream from now on, however long it took to get here.
                self->timeline->restart(self->clock->hostNow());
            }
            return; // the constructor is waiting for the outcome
        }
        if (libpulse().pa_stream_get_state(stream) == PA_STREAM_FAILED) {
            const int code = libpulse().pa_context_errno(self->context);
            const Error error = pulseError(code, "Recording stopped");
            // The server kills a stream whose source was removed; a dead server takes the whole context.
            const bool lost = code == PA_ERR_KILLED || code == PA_ERR_NOENTITY ||
                              libpulse().pa_context_get_state(self->context) != PA_CONTEXT_READY;
            // The error is a local, so the handler may use the pointer only during the call.
            self->report(lost ? Event::sourceLost : Event::failed, &error);
        }
    }

    static void onSuspended(pa_stream* stream, void* data) {
        auto* self = static_cast<State*>(data);
        const bool suspended = libpulse().pa_stream_is_suspended(stream) == 1;
        if (!suspended) {
            // Nothing was captured while the source slept.
            self->timeline->restart(self->clock->hostNow());
        }
        self->report(suspended ? Event::suspended : Event::resumed, nullptr);
    }

    static void onMoved(pa_stream*, void* data) {
        // Another source, with a latency of its own, goes on from here.
        auto* self = static_cast<State*>(data);
        self->timeline->restart(self->clock->hostNow());
    }
};

// Returns once the server is recording, or throws. It waits, so it must not be called on the
// loop's thread. onData can run before it returns, because samples may arrive as soon as the
// stream is ready.
PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection,
                                     const std::string& sourceName, std::uint32_t sampleRate,
                                     std::uint8_t channels, DataCallback onData, EventCallback onEvent,
                                     Clock& clock)
    : connection_(std::move(connection)), sampleRate_(sampleRate), channels_(channels),
      state_(std::make_unique<State>()) {
    State& state = *state_;
    state.loop = connection_->loop_;
    state.context = connection_->context_;
    state.onData = std::move(onData);
    state.onEvent = std::move(onEvent);
    state.clock = &clock;
    state.rate = sampleRate;
    state.channels = channels;
    state.timeline.emplace(sampleRate);

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    if (libpulse().pa_sample_spec_valid(&spec) == 0) {
        throw pulseError(PA_ERR_INVALID, "Unsupported audio format");
    }
    PulseConnection::Lock lock(state.loop);
    connection_->ensureConnected();
    pa_channel_map map;
    // Assigns default positions for the channel count and fills up with auxiliary channels where
    // no default layout exists.
    libpulse().pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    state.stream = libpulse().pa_stream_new(state.context, "Quorvia capture", &spec, &map);
    if (state.stream == nullptr) {
        throw connection_->lastError("Cannot create a recording stream");
    }
    // Set before connecting, so that the first state change already reaches the waiting loop
    // below.
    libpulse().pa_stream_set_state_callback(state.stream, &State::onState, &state);
    libpulse().pa_stream_set_read_callback(state.stream, &State::onRead, &state);
    libpulse().pa_stream_set_suspended_callback(state.stream, &State::onSuspended, &state);
    libpulse().pa_stream_set_moved_callback(state.stream, &State::onMoved, &state);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes); // every field "server default"
    // For stereo floats at 48000 Hz, 10 ms are 480 frames of 8 bytes: 3840 bytes.
    attributes.fragsize =
        static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    // A device the user chose must not be swapped for another behind their back: when it goes away the stream
    // ends, and the owner hears of it. The default monitor may follow the server to another sink.
    const bool followDefault = sourceName.empty() || sourceName.front() == '@';
    // The timing flags keep latency figures up to date and interpolated locally, so timestamp()
    // can ask for them per fragment without a round trip. A name such as "@DEFAULT_MONITOR@" may
    // be moved by the server; a plain device name may not.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
        (followDefault ? 0 : PA_STREAM_DONT_MOVE));
    if (libpulse().pa_stream_connect_record(state.stream, sourceName.empty() ? nullptr : sourceName.c_str(),
                                            &attributes, flags) < 0) {
        // The error is read before the cleanup, which could change the context's error code. The
        // stream is released here because a throwing constructor gets no destructor call.
        Error error = connection_->lastError("Cannot record from \"" + sourceName + "\"");
        libpulse().pa_stream_unref(state.stream);
        state.stream = nullptr;
        throw error;
    }
    while (true) {
        const pa_stream_state_t streamState = libpulse().pa_stream_get_state(state.stream);
        if (streamState == PA_STREAM_READY) {
            break;
        }
        if (!PA_STREAM_IS_GOOD(streamState)) {
            Error error = connection_->lastError("Cannot record from \"" + sourceName + "\"");
            // The callbacks hold a pointer to the state, which is destroyed as the constructor
            // unwinds, so they are detached first.
            libpulse().pa_stream_set_state_callback(state.stream, nullptr, nullptr);
            libpulse().pa_stream_set_read_callback(state.stream, nullptr, nullptr);
            libpulse().pa_stream_set_suspended_callback(state.stream, nullptr, nullptr);
            libpulse().pa_stream_set_moved_callback(state.stream, nullptr, nullptr);
            libpulse().pa_stream_unref(state.stream);
            state.stream = nullptr;
            throw error;
        }
        libpulse().pa_threaded_mainloop_wait(state.loop);
    }
    // Still under the lock, so no state change can slip in between the last check and this switch
    // to reporting failures as events.
    state.ready = true;
}

// May be called repeatedly, and from the stream's own callbacks. Once it returns on another
// thread, no callback is running and none will follow.
void PulseRecordStream::stop() {
    if (!state_ || state_->stream == nullptr) {
        return;
    }
    PulseConnection::Lock lock(state_->loop);
    if (state_->stopped) {
        return;
    }
    // Tells an onRead loop further up the stack to leave without touching the stream, and silences
    // report().
    state_->stopped = true;
    libpulse().pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
    libpulse().pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
    libpulse().pa_stream_set_suspended_callback(state_->stream, nullptr, nullptr);
    libpulse().pa_stream_set_moved_callback(state_->stream, nullptr, nullptr);
    // A stream that has failed or ended has nothing to disconnect.
    if (PA_STREAM_IS_GOOD(libpulse().pa_stream_get_state(state_->stream))) {
        libpulse().pa_stream_disconnect(state_->stream);
    }
    // The stream object itself goes in the destructor: stop() may run inside one of its callbacks.
}

void PulseRecordStream::moveTo(const std::string& sourceName) {
    if (!state_ || state_->stream == nullptr) {
        return;
    }
    PulseConnection::Lock lock(state_->loop);
    // The stream has a valid index on the server only once it is ready; before that, or after
    // stop(), the request is dropped silently.
    if (state_->stopped || libpulse().pa_stream_get_state(state_->stream) != PA_STREAM_READY) {
        return;
    }
    // The move is not awaited: releasing the operation gives up only the handle, and the request
    // goes on. onMoved runs when the stream has changed its source.
    if (pa_operation* operation = libpulse().pa_context_move_source_output_by_name(
            state_->context, libpulse().pa_stream_get_index(state_->stream), sourceName.c_str(), nullptr,
            nullptr)) {
        libpulse().pa_operation_unref(operation);
    }
}

PulseRecordStream::~PulseRecordStream() {
    // Detaches the callbacks before the stream and its state go. connection_ keeps the loop alive
    // until the lock below has been released.
    stop();
    if (state_ && state_->stream != nullptr) {
        PulseConnection::Lock lock(state_->loop);
        libpulse().pa_stream_unref(state_->stream);
        state_->stream = nullptr;
    }
}

} // namespace qv
