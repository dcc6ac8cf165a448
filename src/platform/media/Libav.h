#pragma once

// The FFmpeg functions the media, capture and sound code calls, looked up in the libraries when a take, a
// preview or a sound first needs them rather than linked into the program: the five libraries bring a hundred
// others, whose loading took a large part of the launch, and the first window needs none of them. Only the
// libraries' headers are on the compile line; a call goes through a table, `libav().avcodec_open2(...)`, or,
// where only pictures are scaled (a preview), `libswscale().sws_scale(...)`, which loads a fraction of it.
//
// A function of the libraries that the code calls directly, or through a header's inline function (as
// av_err2str calls av_strerror), leaves the program unlinkable: add it to the list below instead.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <stdexcept>
#include <string>
#include <variant>

namespace qv {

/// The libraries, in the order they are opened (each after those it needs).
enum class LibavLibrary { avutil, swscale, swresample, avcodec, avformat };
inline constexpr std::size_t kLibavLibraryCount = 5;

/// The file names of the libraries the headers describe ("libavcodec.so.59"), by LibavLibrary.
inline constexpr std::array<const char*, kLibavLibraryCount> kLibavSonames = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

// The functions that scale pictures.
#define QV_LIBSWSCALE_FUNCTIONS(X)                                                                           \
    X(swscale, sws_freeContext)                                                                              \
    X(swscale, sws_getCachedContext)                                                                         \
    X(swscale, sws_getCoefficients)                                                                          \
    X(swscale, sws_getContext)                                                                               \
    X(swscale, sws_scale)                                                                                    \
    X(swscale, sws_setColorspaceDetails)

// Every other function the code calls, with the library that exports it.
#define QV_LIBAV_FUNCTIONS(X)                                                                                \
    X(avutil, av_audio_fifo_alloc)                                                                           \
    X(avutil, av_audio_fifo_free)                                                                            \
    X(avutil, av_audio_fifo_read)                                                                            \
    X(avutil, av_audio_fifo_size)                                                                            \
    X(avutil, av_audio_fifo_write)                                                                           \
    X(avutil, av_buffer_create)                                                                              \
    X(avutil, av_buffer_unref)                                                                               \
    X(avutil, av_channel_layout_copy)                                                                        \
    X(avutil, av_channel_layout_default)                                                                     \
    X(avutil, av_channel_layout_uninit)                                                                      \
    X(avutil, av_d2q)                                                                                        \
    X(avutil, av_dict_free)                                                                                  \
    X(avutil, av_dict_set)                                                                                   \
    X(avutil, av_dict_set_int)                                                                               \
    X(avutil, av_frame_alloc)                                                                                \
    X(avutil, av_frame_free)                                                                                 \
    X(avutil, av_frame_get_buffer)                                                                           \
    X(avutil, av_frame_unref)                                                                                \
    X(avutil, av_free)                                                                                       \
    X(avutil, av_freep)                                                                                      \
    X(avutil, av_hwdevice_ctx_create)                                                                        \
    X(avutil, av_log_set_level)                                                                              \
    X(avutil, av_malloc)                                                                                     \
    X(avutil, av_strerror)                                                                                   \
    X(swresample, swr_alloc_set_opts2)                                                                       \
    X(swresample, swr_convert)                                                                               \
    X(swresample, swr_free)                                                                                  \
    X(swresample, swr_get_out_samples)                                                                       \
    X(swresample, swr_init)                                                                                  \
    X(avcodec, av_codec_is_encoder)                                                                          \
    X(avcodec, av_codec_iterate)                                                                             \
    X(avcodec, av_packet_alloc)                                                                              \
    X(avcodec, av_packet_free)                                                                               \
    X(avcodec, av_packet_rescale_ts)                                                                         \
    X(avcodec, av_packet_unref)                                                                              \
    X(avcodec, avcodec_alloc_context3)                                                                       \
    X(avcodec, avcodec_find_decoder)                                                                         \
    X(avcodec, avcodec_find_encoder)                                                                         \
    X(avcodec, avcodec_find_encoder_by_name)                                                                 \
    X(avcodec, avcodec_free_context)                                                                         \
    X(avcodec, avcodec_get_hw_config)                                                                        \
    X(avcodec, avcodec_open2)                                                                                \
    X(avcodec, avcodec_parameters_from_context)                                                              \
    X(avcodec, avcodec_parameters_to_context)                                                                \
    X(avcodec, avcodec_receive_frame)                                                                        \
    X(avcodec, avcodec_receive_packet)                                                                       \
    X(avcodec, avcodec_send_frame)                                                                           \
    X(avcodec, avcodec_send_packet)                                                                          \
    X(avformat, av_find_best_stream)                                                                         \
    X(avformat, av_read_frame)                                                                               \
    X(avformat, av_write_frame)                                                                              \
    X(avformat, av_write_trailer)                                                                            \
    X(avformat, avformat_alloc_output_context2)                                                              \
    X(avformat, avformat_close_input)                                                                        \
    X(avformat, avformat_find_stream_info)                                                                   \
    X(avformat, avformat_free_context)                                                                       \
    X(avformat, avformat_new_stream)                                                                         \
    X(avformat, avformat_open_input)                                                                         \
    X(avformat, avformat_write_header)                                                                       \
    X(avformat, avio_alloc_context)                                                                          \
    X(avformat, avio_context_free)                                                                           \
    X(avformat, avio_flush)

#define QV_LIBAV_MEMBER(library, name) decltype(&::name) name = nullptr;

/// The functions that scale pictures, each typed as the headers declare it: all that a preview or a capture's
/// conversion needs, and a small part of the loading of the codecs (libswscale and libavutil under it).
struct Libswscale {
    QV_LIBSWSCALE_FUNCTIONS(QV_LIBAV_MEMBER)

    /// Opens the first two of `sonames` (by LibavLibrary) and looks the functions up: them, or why they
    /// cannot be had.
    static std::variant<Libswscale, std::string>
    open(const std::array<const char*, kLibavLibraryCount>& sonames);
    /// The functions of kLibavSonames, opened on the first call (from any thread, once); null when they could
    /// not be, loadError() then says why and an error names it in the log once.
    static const Libswscale* load();
    /// Why load() answers null (loading the libraries if no call has yet); empty when they loaded.
    static std::string loadError();
};

/// Every function the code calls.
struct Libav : Libswscale {
    QV_LIBAV_FUNCTIONS(QV_LIBAV_MEMBER)

    /// Opens all of `sonames` and looks every function up in its library; libraries opened before a failure
    /// stay loaded.
    static std::variant<Libav, std::string> open(const std::array<const char*, kLibavLibraryCount>& sonames);
    /// As Libswscale's, for all the libraries.
    static const Libav* load();
    static std::string loadError();
};

#undef QV_LIBAV_MEMBER

/// The libraries cannot be loaded; the text names the library (and the function it lacks, if that is why).
class LibavUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The loaded functions, for code that already holds something the libraries made or may fail by throwing.
/// Each throws LibavUnavailable (with its loadError()) when its libraries cannot be loaded.
const Libswscale& libswscale();
const Libav& libav();

} // namespace qv
