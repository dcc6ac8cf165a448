#pragma once

// The sound server's client library, looked up when the first connection needs it rather than linked into the
// program: libpulse brings a dozen libraries (sound file codecs among them) that were loaded before main and
// held the first window back. A call goes through the table: `libpulse().pa_context_new(...)`. A function
// called directly leaves the program unlinkable: add it to the list below instead.
//
// The table is opened at once even while the launch holds loads back: the launch's permission check connects
// to the server on a thread of its own, and the first window waits for its answer.

#include "platform/base/SharedLibraries.h"

#include <pulse/pulseaudio.h>

#include <string>
#include <variant>

namespace qv {

#define QV_LIBPULSE_FUNCTIONS(X)                                                                             \
    X(pa_channel_map_init_extend)                                                                            \
    X(pa_context_connect)                                                                                    \
    X(pa_context_disconnect)                                                                                 \
    X(pa_context_errno)                                                                                      \
    X(pa_context_get_server_info)                                                                            \
    X(pa_context_get_source_info_list)                                                                       \
    X(pa_context_get_state)                                                                                  \
    X(pa_context_move_source_output_by_name)                                                                 \
    X(pa_context_new)                                                                                        \
    X(pa_context_set_state_callback)                                                                         \
    X(pa_context_set_subscribe_callback)                                                                     \
    X(pa_context_subscribe)                                                                                  \
    X(pa_context_unref)                                                                                      \
    X(pa_operation_get_state)                                                                                \
    X(pa_operation_unref)                                                                                    \
    X(pa_sample_spec_valid)                                                                                  \
    X(pa_stream_connect_record)                                                                              \
    X(pa_stream_disconnect)                                                                                  \
    X(pa_stream_drop)                                                                                        \
    X(pa_stream_get_index)                                                                                   \
    X(pa_stream_get_latency)                                                                                 \
    X(pa_stream_get_state)                                                                                   \
    X(pa_stream_is_suspended)                                                                                \
    X(pa_stream_new)                                                                                         \
    X(pa_stream_peek)                                                                                        \
    X(pa_stream_readable_size)                                                                               \
    X(pa_stream_set_moved_callback)                                                                          \
    X(pa_stream_set_read_callback)                                                                           \
    X(pa_stream_set_state_callback)                                                                          \
    X(pa_stream_set_suspended_callback)                                                                      \
    X(pa_stream_unref)                                                                                       \
    X(pa_strerror)                                                                                           \
    X(pa_threaded_mainloop_free)                                                                             \
    X(pa_threaded_mainloop_get_api)                                                                          \
    X(pa_threaded_mainloop_in_thread)                                                                        \
    X(pa_threaded_mainloop_lock)                                                                             \
    X(pa_threaded_mainloop_new)                                                                              \
    X(pa_threaded_mainloop_set_name)                                                                         \
    X(pa_threaded_mainloop_signal)                                                                           \
    X(pa_threaded_mainloop_start)                                                                            \
    X(pa_threaded_mainloop_stop)                                                                             \
    X(pa_threaded_mainloop_unlock)                                                                           \
    X(pa_threaded_mainloop_wait)                                                                             \
    X(pa_usec_to_bytes)

struct Libpulse {
    QV_LIBPULSE_FUNCTIONS(QV_LIBRARY_FUNCTION)

    static constexpr const char* kCategory = "PulseConnection";
    static constexpr const char* kLibraryName = "libpulse";
    /// Opens the library and looks every function up: the table, or why it cannot be had.
    static std::variant<Libpulse, std::string> open();
};

/// The loaded table; throws LibraryUnavailable when libpulse cannot be loaded.
const Libpulse& libpulse();

/// Opens the library on a thread of its own and returns at once; the opening waits while the launch holds
/// loads back (LaunchLoadHold), so that it starts as soon as the first window has been drawn. Mapping its
/// dozen libraries took the loader and the memory map from the main thread while it built that window,
/// which needs no sound.
void openLibpulseAhead();

} // namespace qv
