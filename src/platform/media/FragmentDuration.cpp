#include "platform/media/FragmentDuration.h"

#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

namespace qv {
namespace {

// A "moov" or "moof" box larger than this is no header of ours: refused rather than read into memory.
constexpr std::uint64_t kLargestHeaderBox = 16 * 1024 * 1024;

// tfhd flags.
constexpr std::uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr std::uint32_t kTfhdSampleDescriptionIndex = 0x000002;
constexpr std::uint32_t kTfhdDefaultSampleDuration = 0x000008;
// trun flags.
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr std::uint32_t kTrunSampleDuration = 0x000100;
constexpr std::uint32_t kTrunSampleSize = 0x000200;
constexpr std::uint32_t kTrunSampleFlags = 0x000400;
constexpr std::uint32_t kTrunSampleCompositionOffset = 0x000800;

using Span = std::span<const std::uint8_t>;

std::uint32_t be32(Span bytes, std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}

std::uint64_t be64(Span bytes, std::size_t at) {
    return (std::uint64_t(be32(bytes, at)) << 32) | be32(bytes, at + 4);
}

// The payload of each child box of `parent` (a box's contents), in order, with its type; none when the
// children do not fill the parent exactly.
struct Child {
    std::string_view type;
    Span payload;
};

std::optional<std::vector<Child>> children(Span parent) {
    std::vector<Child> result;
    std::size_t offset = 0;
    while (offset < parent.size()) {
        if (parent.size() - offset < 8) {
            return std::nullopt;
        }
        std::uint64_t size = be32(parent, offset);
        std::size_t headerSize = 8;
        if (size == 1) {
            if (parent.size() - offset < 16) {
                return std::nullopt;
            }
            size = be64(parent, offset + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = parent.size() - offset;
        }
        if (size < headerSize || size > parent.size() - offset) {
            return std::nullopt;
        }
        const std::string_view type(reinterpret_cast<const char*>(parent.data() + offset + 4), 4);
        result.push_back({type, parent.subspan(offset + headerSize, size - headerSize)});
        offset += size;
    }
    return result;
}

std::optional<Span> child(Span parent, std::string_view type) {
    const auto list = children(parent);
    if (!list) {
        return std::nullopt;
    }
    for (const auto& entry : *list) {
        if (entry.type == type) {
            return entry.payload;
        }
    }
    return std::nullopt;
}

// The contents of every top-level box of `type` in the file, the other boxes (the media data) skipped
// unread; or what keeps the file's boxes from following one another to its end, each fragment ("moof")
// followed by its media data ("mdat"), as the recorders write them.
struct TopLevelBoxes {
    std::vector<std::vector<std::uint8_t>> found;
    std::optional<FragmentFault> fault;
};

TopLevelBoxes topLevelBoxes(const std::filesystem::path& file, std::string_view type) {
    TopLevelBoxes result;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        result.fault = FragmentFault::unreadable;
        return result;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0);
    if (length < 0 || !in) {
        result.fault = FragmentFault::unreadable;
        return result;
    }
    const auto end = static_cast<std::uint64_t>(length);
    std::uint64_t offset = 0;
    bool mediaDataDue = false;
    while (offset < end) {
        std::uint8_t header[16];
        if (end - offset < 8) {
            result.fault = FragmentFault::cutShort;
            return result;
        }
        if (!in.read(reinterpret_cast<char*>(header), 8)) {
            result.fault = FragmentFault::unreadable;
            return result;
        }
        std::uint64_t size = be32(Span(header, 8), 0);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (end - offset < 16) {
                result.fault = FragmentFault::cutShort;
                return result;
            }
            if (!in.read(reinterpret_cast<char*>(header + 8), 8)) {
                result.fault = FragmentFault::unreadable;
                return result;
            }
            size = be64(Span(header, 16), 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end - offset;
        }
        if (size < headerSize) {
            result.fault = FragmentFault::malformed;
            return result;
        }
        if (size > end - offset) {
            result.fault = FragmentFault::cutShort;
            return result;
        }
        const std::string_view boxType(reinterpret_cast<const char*>(header + 4), 4);
        if (mediaDataDue && boxType != "mdat") {
            result.fault = FragmentFault::malformed;
            return result;
        }
        mediaDataDue = boxType == "moof";
        if (boxType == type) {
            if (size - headerSize > kLargestHeaderBox) {
                result.fault = FragmentFault::malformed;
                return result;
            }
            std::vector<std::uint8_t> payload(size - headerSize);
            if (!in.read(reinterpret_cast<char*>(payload.data()),
                         static_cast<std::streamsize>(payload.size()))) {
                result.fault = FragmentFault::unreadable;
                return result;
            }
            result.found.push_back(std::move(payload));
        } else {
            in.seekg(static_cast<std::streamoff>(offset + size));
        }
        offset += size;
    }
    if (mediaDataDue) {
        // Cut off right after a fragment's header: its samples are gone.
        result.fault = FragmentFault::cutShort;
    }
    return result;
}

// Adds `ticks` to `total` unless the sum would pass `limit` (and wrap long before 64 bits could): false then,
// with `total` unchanged.
bool addWithin(std::uint64_t& total, std::uint64_t ticks, std::uint64_t limit) {
    if (ticks > limit - total) {
        return false;
    }
    total += ticks;
    return true;
}

// Adds the sample durations of one track fragment ("traf"), in the track's time scale, to `total`, which
// stays at most `limit`; the fault when its boxes do not add up or its samples last longer than that.
std::optional<FragmentFault> addFragmentDuration(Span traf, std::uint32_t trexDefault, std::uint64_t limit,
                                                 std::uint64_t& total) {
    const auto boxes = children(traf);
    if (!boxes) {
        return FragmentFault::malformed;
    }
    std::uint32_t defaultDuration = trexDefault;
    bool sawHeader = false;
    for (const auto& box : *boxes) {
        const Span p = box.payload;
        if (box.type == "tfhd") {
            if (p.size() < 8) {
                return FragmentFault::malformed;
            }
            const std::uint32_t flags = be32(p, 0) & 0xFFFFFF;
            std::size_t at = 8;
            if (flags & kTfhdBaseDataOffset) {
                at += 8;
            }
            if (flags & kTfhdSampleDescriptionIndex) {
                at += 4;
            }
            if (flags & kTfhdDefaultSampleDuration) {
                if (p.size() < at + 4) {
                    return FragmentFault::malformed;
                }
                defaultDuration = be32(p, at);
            }
            sawHeader = true;
        } else if (box.type == "trun") {
            if (!sawHeader || p.size() < 8) {
                return FragmentFault::malformed;
            }
            const std::uint32_t flags = be32(p, 0) & 0xFFFFFF;
            const std::uint32_t count = be32(p, 4);
            std::size_t at = 8;
            if (flags & kTrunDataOffset) {
                at += 4;
            }
            if (flags & kTrunFirstSampleFlags) {
                at += 4;
            }
            if (!(flags & kTrunSampleDuration)) {
                // Both factors fit 32 bits, so their product fits 64.
                if (!addWithin(total, std::uint64_t(count) * defaultDuration, limit)) {
                    return FragmentFault::tooLong;
                }
                continue;
            }
            std::size_t perSample = 4;
            for (const std::uint32_t field :
                 {kTrunSampleSize, kTrunSampleFlags, kTrunSampleCompositionOffset}) {
                if (flags & field) {
                    perSample += 4;
                }
            }
            if (at > p.size() || (p.size() - at) / perSample < count) {
                return FragmentFault::malformed;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!addWithin(total, be32(p, at + std::size_t(i) * perSample), limit)) {
                    return FragmentFault::tooLong;
                }
            }
        }
    }
    return std::nullopt;
}

FragmentDuration faulty(FragmentFault fault) {
    return {std::nullopt, fault};
}

} // namespace

std::optional<FragmentTrackHeader> readFragmentTrackHeader(const std::filesystem::path& file) {
    const auto moovs = topLevelBoxes(file, "moov");
    if (moovs.fault || moovs.found.size() != 1) {
        return std::nullopt;
    }
    const Span moov(moovs.found.front());
    const auto trak = child(moov, "trak");
    const auto mdia = trak ? child(*trak, "mdia") : std::nullopt;
    const auto mdhd = mdia ? child(*mdia, "mdhd") : std::nullopt;
    if (!mdhd || mdhd->empty()) {
        return std::nullopt;
    }
    // Version 1 keeps its two dates in 64 bits, version 0 in 32.
    const std::size_t timescaleAt = (*mdhd)[0] == 1 ? 4 + 16 : 4 + 8;
    if (mdhd->size() < timescaleAt + 4) {
        return std::nullopt;
    }
    FragmentTrackHeader header;
    header.timescale = be32(*mdhd, timescaleAt);
    if (header.timescale == 0) {
        return std::nullopt;
    }
    if (const auto mvex = child(moov, "mvex")) {
        if (const auto trex = child(*mvex, "trex"); trex && trex->size() >= 16) {
            header.defaultSampleDuration = be32(*trex, 12);
        }
    }
    return header;
}

FragmentDuration readFragmentDuration(const std::filesystem::path& file, const FragmentTrackHeader& header) {
    // The file's boxes are walked first, so that a file cut short says so whether or not its header is known.
    const auto moofs = topLevelBoxes(file, "moof");
    if (moofs.fault) {
        return faulty(*moofs.fault);
    }
    if (header.timescale == 0) {
        return faulty(FragmentFault::malformed);
    }
    const auto limit = static_cast<std::uint64_t>(kLongestSegmentSeconds) * header.timescale;
    std::uint64_t total = 0;
    for (const auto& moof : moofs.found) {
        const auto boxes = children(Span(moof));
        if (!boxes) {
            return faulty(FragmentFault::malformed);
        }
        for (const auto& box : *boxes) {
            if (box.type != "traf") {
                continue;
            }
            if (const auto fault =
                    addFragmentDuration(box.payload, header.defaultSampleDuration, limit, total)) {
                return faulty(*fault);
            }
        }
    }
    // Every segment a recorder writes holds at least one sample that lasts at least one tick.
    if (total == 0) {
        return faulty(FragmentFault::noSamples);
    }
    return {static_cast<double>(total) / header.timescale, FragmentFault::malformed};
}

std::optional<double> readFragmentSeconds(const std::filesystem::path& file,
                                          const FragmentTrackHeader& header) {
    return readFragmentDuration(file, header).seconds;
}

const char* describeFragmentFault(FragmentFault fault) {
    switch (fault) {
    case FragmentFault::unreadable:
        return "could not be read";
    case FragmentFault::cutShort:
        return "is cut short";
    case FragmentFault::malformed:
        return "is damaged";
    case FragmentFault::noSamples:
        return "holds no recording";
    case FragmentFault::tooLong:
        return "claims a length no part of a recording can have";
    }
    return "is damaged";
}

} // namespace qv
