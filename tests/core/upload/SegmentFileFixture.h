#pragma once

#include <cstdint>
#include <string>

namespace qv::upload_test {

inline std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline std::string box(const char* type, const std::string& payload) {
    return u32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

// Where a fragment's sample durations are written: per sample, once for the fragment, or only in the track
// header's defaults.
enum class Durations { perSample, fragmentDefault, trackDefault };

// A fragmented MP4 segment file as the recorders store one: the track header (its time scale and a default
// sample duration) unless `withHeader` is false, then one fragment of samples lasting `sampleDuration` each,
// then its media data.
inline std::string segmentFile(std::uint32_t timescale, std::uint32_t sampleDuration, std::uint32_t samples,
                               Durations where, bool withHeader = true) {
    const std::string mdhd = box("mdhd", u32(0) + u32(0) + u32(0) + u32(timescale) + u32(0) + u32(0));
    const std::uint32_t trexDefault = where == Durations::trackDefault ? sampleDuration : 0;
    const std::string trex = box("trex", u32(0) + u32(1) + u32(1) + u32(trexDefault) + u32(0) + u32(0));
    const std::string moov = box("moov", box("trak", box("mdia", mdhd)) + box("mvex", trex));

    std::string tfhd = u32(where == Durations::fragmentDefault ? 0x020008 : 0x020000) + u32(1);
    if (where == Durations::fragmentDefault) {
        tfhd += u32(sampleDuration);
    }
    const bool perSample = where == Durations::perSample;
    std::string trun = u32(perSample ? 0x000301 : 0x000201) + u32(samples) + u32(0);
    for (std::uint32_t i = 0; i < samples; ++i) {
        trun += (perSample ? u32(sampleDuration) : "") + u32(4);
    }
    const std::string moof =
        box("moof", box("mfhd", u32(0) + u32(1)) + box("traf", box("tfhd", tfhd) + box("trun", trun)));
    return (withHeader ? box("ftyp", "isom") + moov : "") + moof + box("mdat", std::string(samples * 4, 'm'));
}

} // namespace qv::upload_test
