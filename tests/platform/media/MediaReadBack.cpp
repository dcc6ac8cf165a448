/*
 * Demuxes and decodes an MP4 held in memory and gathers what tests want to check: stream
 * parameters, packets, picture content, loudness, silences and error counts. libavformat pulls its
 * bytes through the read and seek callbacks over a MemoryReader, each packet goes to the decoder,
 * and the frames that come out are measured before the next packet is read. Errors come from
 * return codes, frame flags and the library's log, which is hooked for the length of the decoding
 * loop. Separate helpers walk the box structure directly, without libavformat, to read decode
 * times and edit lists or to join a track's parts.
 */
#include "MediaReadBack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace qv {

namespace {

// Borrows the bytes, which must outlive the reader. `position` stays within 0 and the size, and
// readMemory's unsigned subtraction relies on that.
struct MemoryReader {
    const Bytes* bytes;
    std::size_t position = 0;
};

int readMemory(void* opaque, std::uint8_t* buffer, int size) {
    auto* reader = static_cast<MemoryReader*>(opaque);
    const std::size_t left = reader->bytes->size() - reader->position;
    if (left == 0) {
        // libavformat expects an error code at the end of the data, not a count of 0.
        return AVERROR_EOF;
    }
    const std::size_t now = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, reader->bytes->data() + reader->position, now);
    reader->position += now;
    return static_cast<int>(now);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(reader->bytes->size());
    // A size query: it answers with the length and must leave the position where it is.
    if (whence == AVSEEK_SIZE) {
        return size;
    }
    std::int64_t target = offset;
    // The mask strips libavformat's extra flag bits from `whence`. SEEK_SET matches neither
    // branch, so `offset` is then already the target.
    if ((whence & 3) == SEEK_CUR) {
        target += static_cast<std::int64_t>(reader->position);
    } else if ((whence & 3) == SEEK_END) {
        target += size;
    }
    // A target equal to the size is accepted; the next read then reports the end of the data.
    if (target < 0 || target > size) {
        return -1;
    }
    reader->position = static_cast<std::size_t>(target);
    return target;
}

// Decoders report concealed damage only in their log: count its error lines while decoding.
std::atomic<int> loggedErrors{0};

void countErrors(void* context, int level, const char* format, va_list arguments) {
    // libav's levels grow with verbosity, so this also counts fatal and panic messages. The
    // message is still passed on, so it shows up in the test output.
    if (level <= AV_LOG_ERROR) {
        ++loggedErrors;
    }
    av_log_default_callback(context, level, format, arguments);
}

// Reads 1 to 8 bytes, most significant first: 00 00 01 02 gives 258. The caller makes sure that
// many bytes are there.
std::uint64_t readBigEndian(const std::uint8_t* data, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | data[i];
    }
    return value;
}

// The bodies of the boxes found along `path` ("moof/traf/tfdt").
void findBoxes(const std::uint8_t* data, std::size_t size, const std::vector<std::string>& path,
               std::size_t depth, std::vector<std::span<const std::uint8_t>>& found) {
    std::size_t offset = 0;
    // Eight bytes are the smallest box header: a 32-bit size, which counts the header itself, and
    // a four-character type.
    while (offset + 8 <= size) {
        const std::uint64_t boxSize = readBigEndian(data + offset, 4);
        const std::string type(reinterpret_cast<const char*>(data + offset + 4), 4);
        // Stops at a size that is too small or runs past the enclosing box. The special sizes 0
        // and 1 end the walk here too, while boxes already found are kept.
        if (boxSize < 8 || offset + boxSize > size) {
            return;
        }
        if (type == path[depth]) {
            if (depth + 1 == path.size()) {
                // The span points into the caller's buffer, so it is valid only as long as those
                // bytes are.
                found.emplace_back(data + offset + 8, boxSize - 8);
            } else {
                // Every matching box is entered, not just the first: a "moof" with two "traf"
                // boxes yields the "tfdt" of both.
                findBoxes(data + offset + 8, boxSize - 8, path, depth + 1, found);
            }
        }
        offset += boxSize;
    }
}

// The coded slices (NAL unit types 1 and 5) of a length-prefixed H.264 picture; `extradata` is the avcC
// record, which gives the size of the prefixes.
int codedSlices(const AVPacket& packet, const std::uint8_t* extradata, int extradataSize) {
    if (extradataSize < 5 || extradata[0] != 1) {
        return 0;
    }
    // The low two bits of the fifth avcC byte hold the prefix size less one: 3 means 4-byte
    // prefixes.
    const int prefix = (extradata[4] & 3) + 1;
    int slices = 0;
    for (int offset = 0; offset + prefix < packet.size;) {
        const auto length = readBigEndian(packet.data + offset, prefix);
        // The NAL unit type is the low five bits of the byte after the prefix: 0x65 gives 5 and is
        // counted, 0x67 gives 7 and is not.
        const int type = packet.data[offset + prefix] & 0x1f;
        slices += type == 1 || type == 5;
        offset += prefix + static_cast<int>(length);
    }
    return slices;
}

// Copies a 4:2:0 picture (planar or with interleaved chroma); other layouts leave `picture` empty.
void keepPicture(const AVFrame& frame, ReadBack::Picture& picture) {
    const bool planar = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
    if (!planar && frame.format != AV_PIX_FMT_NV12) {
        // Clears whatever an earlier frame left, so a stale picture is not taken for the last one.
        picture = {};
        return;
    }
    // Chroma sizes round up, so a 5x5 picture has 3x3 chroma planes.
    const int w = frame.width, h = frame.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    picture.width = w;
    picture.height = h;
    picture.luma.resize(std::size_t(w) * h);
    picture.cb.resize(std::size_t(cw) * ch);
    picture.cr.resize(std::size_t(cw) * ch);
    for (int y = 0; y < h; ++y) {
        // Rows are copied one at a time because linesize may include padding beyond the width; the
        // kept planes have none.
        std::memcpy(&picture.luma[std::size_t(y) * w], frame.data[0] + y * frame.linesize[0], std::size_t(w));
    }
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const std::size_t at = std::size_t(y) * cw + x;
            if (planar) {
                picture.cb[at] = frame.data[1][y * frame.linesize[1] + x];
                picture.cr[at] = frame.data[2][y * frame.linesize[2] + x];
            } else {
                // NV12 stores Cb and Cr as alternating bytes in the second plane, so the pair for
                // column x starts at 2 * x.
                picture.cb[at] = frame.data[1][y * frame.linesize[1] + 2 * x];
                picture.cr[at] = frame.data[1][y * frame.linesize[1] + 2 * x + 1];
            }
        }
    }
}

} // namespace

std::array<int, 3> ReadBack::Picture::yuvAt(int x, int y) const {
    // Uses the same rounded-up chroma width as keepPicture. With a width of 5, pixel (4, 3) reads
    // chroma index 1 * 3 + 2 = 5. On an empty picture, at() throws.
    const std::size_t chroma = std::size_t(y / 2) * ((width + 1) / 2) + x / 2;
    return {luma.at(std::size_t(y) * width + x), cb.at(chroma), cr.at(chroma)};
}

ReadBack readBack(const Bytes& mp4) {
    ReadBack result;
    MemoryReader reader{&mp4};
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    // The 0 makes the context read-only. `reader` lives on this function's stack, which is enough
    // because the context is freed before each return.
    AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, &reader, &readMemory, nullptr, &seekMemory);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    // With this flag avformat_close_input leaves `pb` alone, so the I/O context and its buffer are
    // freed here by hand.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
        // A failed open has already freed the context and set `format` to null, which this call
        // accepts. `opened` stays false and the other fields keep their defaults.
        avformat_close_input(&format);
        // libavformat may have replaced the buffer it was given, so the one to free is the
        // context's current one, not `buffer`.
        av_freep(&io->buffer);
        avio_context_free(&io);
        return result;
    }
    result.opened = true;
    AVStream* stream = format->streams[0];
    const AVCodecParameters* parameters = stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    result.codecName = codec != nullptr ? codec->name : "";
    result.profile = parameters->profile;
    result.width = parameters->width;
    result.height = parameters->height;
    result.colorPrimaries = parameters->color_primaries;
    result.colorTransfer = parameters->color_trc;
    result.colorSpace = parameters->color_space;
    result.colorRange = parameters->color_range;
    result.sampleRate = parameters->sample_rate;
    result.channels = parameters->ch_layout.nb_channels;
    result.bitRate = parameters->bit_rate;
    result.timeBaseDen = stream->time_base.den;
    result.hasBFrames = parameters->video_delay;
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, parameters);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> magnitudes;
    // The silent stretch going on, as its start time.
    std::optional<double> quietSince;
    double decodedUntil = 0;
    // Closes the running silent stretch at time `at` and keeps it only if it is long enough: 1.00
    // to 1.06 s is recorded, 1.00 to 1.04 s is dropped. Without a running stretch it does nothing.
    auto endQuiet = [&](double at) {
        if (quietSince && at - *quietSince >= ReadBack::kShortestSilence) {
            result.silences.push_back({*quietSince, at});
        }
        quietSince.reset();
    };
    // Takes every frame the decoder has ready. EAGAIN means it wants another packet, and EOF means
    // the final flush is done; neither is an error.
    auto drain = [&] {
        for (;;) {
            const int received = avcodec_receive_frame(decoder, frame);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                break;
            }
            if (received < 0) {
                ++result.decodeErrors;
                break;
            }
            // A frame can be delivered although it is damaged: it counts as an error but is still
            // measured below.
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                ++result.decodeErrors;
            }
            // decodedFrames is raised only at the end of the loop body, so it is still 0 for the
            // first frame.
            if (result.decodedFrames == 0 && parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
                result.firstFrameIsKey = frame->key_frame != 0 || frame->pict_type == AV_PICTURE_TYPE_I;
                double sum = 0;
                for (int y = 0; y < frame->height; ++y) {
                    for (int x = 0; x < frame->width; ++x) {
                        sum += frame->data[0][y * frame->linesize[0] + x];
                    }
                }
                result.firstFrameMeanLuma = sum / (double(frame->width) * frame->height);
            }
            if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
                keepPicture(*frame, result.lastPicture);
            }
            // Only planar float sound is measured. Other formats still count towards frames and
            // samples but leave audioLevel, silences and heard at their defaults.
            if (frame->format == AV_SAMPLE_FMT_FLTP) {
                for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
                    const auto* samples = reinterpret_cast<const float*>(frame->extended_data[channel]);
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        magnitudes.push_back(std::abs(samples[i]));
                    }
                }
                // Frames follow one another unless their timestamps say otherwise (a gap the muxer kept).
                const std::int64_t pts = frame->best_effort_timestamp;
                const double start = pts == AV_NOPTS_VALUE ? decodedUntil : pts * av_q2d(stream->time_base);
                // A jump in the timestamps counts as silence from the end of the previous frame.
                // If sound stops at 1.0 s and the next frame starts loud at 1.2 s, the stretch 1.0
                // to 1.2 is recorded. A stretch already running keeps its earlier start.
                if (start > decodedUntil + ReadBack::kShortestSilence && result.decodedFrames > 0) {
                    if (!quietSince) {
                        quietSince = decodedUntil;
                    }
                }
                for (int i = 0; i < frame->nb_samples; ++i) {
                    // The loudest channel decides, so an instant is silent only when every channel
                    // is.
                    float loudest = 0;
                    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
                        loudest = std::max(loudest, std::abs(reinterpret_cast<const float*>(
                                                        frame->extended_data[channel])[i]));
                    }
                    const double at = start + static_cast<double>(i) / frame->sample_rate;
                    if (loudest >= ReadBack::kSilenceLevel) {
                        const double after = at + 1.0 / frame->sample_rate;
                        // Keeps the start of the first audible sample and moves the end to just
                        // after the latest one.
                        result.heard = ReadBack::Span{result.heard ? result.heard->start : at, after};
                    }
                    if (loudest < ReadBack::kSilenceLevel) {
                        if (!quietSince) {
                            quietSince = at;
                        }
                    } else {
                        endQuiet(at);
                    }
                }
                decodedUntil = start + static_cast<double>(frame->nb_samples) / frame->sample_rate;
            }
            ++result.decodedFrames;
            result.decodedSamples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    // Reset just before the hook goes in, so messages logged while opening the file or the decoder
    // are not counted.
    loggedErrors = 0;
    av_log_set_callback(&countErrors);
    while (av_read_frame(format, packet) >= 0) {
        // Recorded before decoding, so packets the decoder rejects are listed too.
        result.packets.push_back(
            {packet->pts, packet->duration, (packet->flags & AV_PKT_FLAG_KEY) != 0,
             parameters->codec_id == AV_CODEC_ID_H264
                 ? codedSlices(*packet, parameters->extradata, parameters->extradata_size)
                 : 0});
        if (avcodec_send_packet(decoder, packet) < 0) {
            ++result.decodeErrors;
        }
        av_packet_unref(packet);
        drain();
    }
    // A null packet starts the flush: the decoder hands over the frames it was holding back, such
    // as reordered pictures.
    avcodec_send_packet(decoder, nullptr);
    drain();
    // Sound that ends in silence has no loud sample to close the stretch, so it is closed at the
    // end of the last frame.
    endQuiet(decodedUntil);
    // Damage that sets a frame flag and also logs an error adds to the total more than once, so
    // the total is not a count of damaged frames.
    result.decodeErrors += loggedErrors.exchange(0);
    if (!magnitudes.empty()) {
        // With 200 magnitudes this is index 190. nth_element puts the value that sorting would
        // place there without ordering the rest.
        auto at = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() * 95 / 100);
        std::nth_element(magnitudes.begin(), at, magnitudes.end());
        result.audioLevel = *at;
    }
    // The log callback is global to the process, so the default is put back for whatever runs
    // next.
    av_log_set_callback(av_log_default_callback);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return result;
}

double ReadBack::packetSpanSeconds() const {
    if (packets.empty() || timeBaseDen <= 0) {
        return 0;
    }
    // Packets come in decoding order, where presentation times can go backwards, so the whole list
    // is searched for both ends.
    std::int64_t first = packets.front().pts;
    std::int64_t last = first;
    for (const auto& packet : packets) {
        first = std::min(first, packet.pts);
        last = std::max(last, packet.pts + packet.duration);
    }
    // Treats a tick as 1 / timeBaseDen seconds: a span of 1536 ticks at 15360 is 0.1 s.
    return static_cast<double>(last - first) / timeBaseDen;
}

std::vector<std::uint64_t> baseMediaDecodeTimes(const Bytes& segment) {
    std::vector<std::span<const std::uint8_t>> boxes;
    findBoxes(segment.data(), segment.size(), {"moof", "traf", "tfdt"}, 0, boxes);
    std::vector<std::uint64_t> times;
    for (const auto& body : boxes) {
        // The body starts with a version byte and three flag bytes. Version 1 stores a 64-bit
        // time, version 0 a 32-bit one.
        times.push_back(readBigEndian(body.data() + 4, body[0] == 1 ? 8 : 4));
    }
    return times;
}

std::vector<std::int64_t> editListMediaTimes(const Bytes& init) {
    std::vector<std::span<const std::uint8_t>> boxes;
    findBoxes(init.data(), init.size(), {"moov", "trak", "edts", "elst"}, 0, boxes);
    std::vector<std::int64_t> times;
    for (const auto& body : boxes) {
        const bool wide = body[0] == 1;
        const auto entries = readBigEndian(body.data() + 4, 4);
        const std::uint8_t* entry = body.data() + 8;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const int field = wide ? 8 : 4;
            // The media time is the entry's second field, after a duration of the same width.
            const std::uint64_t raw = readBigEndian(entry + field, field);
            // Media times are signed. The 32-bit form goes through int32 so that FFFFFFFF becomes
            // -1, the mark of an empty edit, and not 4294967295.
            times.push_back(wide ? static_cast<std::int64_t>(raw) : static_cast<std::int32_t>(raw));
            // Steps over the duration, the media time and the 4-byte rate: 12 bytes in version 0,
            // 20 in version 1.
            entry += 2 * field + 4;
        }
    }
    return times;
}

std::vector<std::string> topLevelBoxes(const Bytes& bytes) {
    std::vector<std::string> types;
    std::size_t offset = 0;
    while (offset + 8 <= bytes.size()) {
        const std::uint64_t size = (std::uint64_t(bytes[offset]) << 24) |
                                   (std::uint64_t(bytes[offset + 1]) << 16) |
                                   (std::uint64_t(bytes[offset + 2]) << 8) | std::uint64_t(bytes[offset + 3]);
        // The type is added before the size is checked, so a box with a bad size is still listed
        // as the last one.
        types.emplace_back(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
        if (size < 8) {
            break;
        }
        offset += size;
    }
    return types;
}

Bytes wholeTrack(const std::vector<Bytes>& parts) {
    Bytes initialization;
    Bytes fragments;
    for (const auto& part : parts) {
        Bytes head; // this part's own initialization, if it carries one
        std::size_t offset = 0;
        while (offset + 8 <= part.size()) {
            const std::uint64_t size = readBigEndian(part.data() + offset, 4);
            if (size < 8 || offset + size > part.size()) {
                break; // not a box: a part that is not media
            }
            const std::string type(reinterpret_cast<const char*>(part.data() + offset + 4), 4);
            // Sorts by box type, not by part, so one part can supply both the initialization and
            // fragments.
            Bytes& into = type == "ftyp" || type == "moov" ? head : fragments;
            into.insert(into.end(), part.begin() + static_cast<std::ptrdiff_t>(offset),
                        part.begin() + static_cast<std::ptrdiff_t>(offset + size));
            offset += size;
        }
        // The first part that carries an initialization wins; later copies are dropped, so the
        // joined track has just one.
        if (initialization.empty()) {
            initialization = std::move(head);
        }
    }
    // The initialization goes in front even if it came in a later part, since a demuxer needs it
    // to interpret the fragments.
    return concat({initialization, fragments});
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace qv
