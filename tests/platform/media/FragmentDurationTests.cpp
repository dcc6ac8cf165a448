// A segment file's duration feeds the start times of every later segment of its track: what a damaged or
// crafted file says is refused rather than read as a time no segment of a take can last, and a file cut short
// is told apart from a whole one.

#include "platform/base/AtomicFile.h"
#include "platform/media/FragmentDuration.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::string_literals;

// Writes the value big-endian, as MP4 boxes store integers: 0x00000BB8 becomes the bytes 00 00 0B
// B8. The braces build a string of exactly four characters, so zero bytes are kept.
std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The size field counts its own 8-byte header: "ftyp" with the payload "isom" is 12 bytes long.
// The type has to be four characters for that sum to hold.
std::string box(const char* type, const std::string& payload) {
    return u32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

constexpr std::uint32_t kMax = 0xFFFFFFFF;

// A track fragment whose samples last the given durations, written per sample.
std::string perSampleTraf(const std::vector<std::uint32_t>& durations) {
    // Flag 0x000100 says that each sample carries its own duration; the sample count comes next,
    // then one 32-bit duration per sample.
    std::string trun = u32(0x000100) + u32(static_cast<std::uint32_t>(durations.size()));
    for (const std::uint32_t duration : durations) {
        trun += u32(duration);
    }
    return box("traf", box("tfhd", u32(0x020000) + u32(1)) + box("trun", trun));
}

// A track fragment of `count` samples, each lasting the fragment's default duration.
std::string defaultTraf(std::uint32_t count, std::uint32_t duration) {
    // The added flag 0x000008 in tfhd announces a default sample duration, and the run lists
    // nothing per sample. The size therefore doesn't grow with the count, which is how billions of
    // samples fit in a tiny file.
    return box("traf",
               box("tfhd", u32(0x020008) + u32(1) + u32(duration)) + box("trun", u32(0) + u32(count)));
}

// Several track fragments may be passed joined in one string. With the default data the mdat box
// takes 24 bytes, 8 of header and 16 of data, and the truncation cases below count on that.
std::string fragment(const std::string& trafs, const std::string& mediaData = std::string(16, 'm')) {
    return box("moof", box("mfhd", u32(0) + u32(1)) + trafs) + box("mdat", mediaData);
}

const std::string kFtyp = box("ftyp", "isom");

} // namespace

TEST(FragmentDurationTests, AFileReadsAsTheTimeItsSamplesLastOrAsWhatIsWrongWithIt) {
    struct Case {
        std::string name;
        std::string bytes;
        std::uint32_t timescale;
        // Empty when the file must be refused; only then is the fault below compared.
        std::optional<double> seconds;
        FragmentFault fault = FragmentFault::malformed;
    };
    // 60 samples of 3000 ticks make 180000 ticks, two seconds at 90 kHz.
    const std::string whole = kFtyp + fragment(perSampleTraf(std::vector<std::uint32_t>(60, 3000)));
    // The limit is 3600 seconds inclusive: 3600 passes and 3601 is too long. In the wrapping case,
    // with m = 2^32 - 1, the ticks are m*m + 2m + 180001, which equals 2^64 + 180000. Taking 5
    // bytes off the whole file ends inside mdat's data, while taking 24 removes that box and
    // leaves the fragment header last. A box size of 1 means that a 64-bit size follows the type.
    const std::vector<Case> cases = {
        {"two seconds at 90 kHz", whole, 90'000, 2.0},
        {"two fragments", kFtyp + fragment(defaultTraf(47, 1024)) + fragment(defaultTraf(47, 1024)), 48'000,
         94 * 1024 / 48'000.0},
        {"a sample stretched by a stalled input", kFtyp + fragment(perSampleTraf({3000, 90'000 * 59})),
         90'000, 59 + 3000 / 90'000.0},
        {"exactly the longest a segment may last", kFtyp + fragment(defaultTraf(3600, 1)), 1, 3600.0},
        // Hostile: 4294967295 samples of 4294967295 ticks, in a file of 104 bytes (1.84e19 s).
        {"the largest count times the largest default", kFtyp + fragment(defaultTraf(kMax, kMax)), 1,
         std::nullopt, FragmentFault::tooLong},
        // The sum of these passes 2^64 by exactly 180000 ticks: summed unbounded, it reads as two seconds.
        {"fragments whose sum wraps to two seconds",
         kFtyp + fragment(defaultTraf(kMax, kMax) + perSampleTraf({kMax, kMax, 180'001})), 90'000,
         std::nullopt, FragmentFault::tooLong},
        {"one sample of the largest duration", kFtyp + fragment(perSampleTraf({kMax})), 90'000, std::nullopt,
         FragmentFault::tooLong},
        {"a second past the longest", kFtyp + fragment(defaultTraf(3601, 1)), 1, std::nullopt,
         FragmentFault::tooLong},
        {"no samples", kFtyp + fragment(defaultTraf(0, 1024)), 48'000, std::nullopt,
         FragmentFault::noSamples},
        {"samples that last no time", kFtyp + fragment(defaultTraf(94, 0)), 48'000, std::nullopt,
         FragmentFault::noSamples},
        {"no fragment", kFtyp, 48'000, std::nullopt, FragmentFault::noSamples},
        {"cut inside its media data", whole.substr(0, whole.size() - 5), 90'000, std::nullopt,
         FragmentFault::cutShort},
        {"cut after its fragment's header", whole.substr(0, whole.size() - 24), 90'000, std::nullopt,
         FragmentFault::cutShort},
        {"cut inside a box header", whole + "\0\0\0\x10m"s, 90'000, std::nullopt, FragmentFault::cutShort},
        {"a box claiming 2^64 - 1 bytes", whole + u32(1) + "free" + u32(kMax) + u32(kMax), 90'000,
         std::nullopt, FragmentFault::cutShort},
        {"a box shorter than its own header", whole + u32(4) + "free", 90'000, std::nullopt,
         FragmentFault::malformed},
        {"a fragment without its media data", kFtyp + box("moof", box("mfhd", u32(0) + u32(1))) + kFtyp,
         90'000, std::nullopt, FragmentFault::malformed},
        {"more samples claimed than listed",
         kFtyp + fragment(box("traf", box("tfhd", u32(0x020000) + u32(1)) +
                                          box("trun", u32(0x000100) + u32(1000) + u32(3000)))),
         90'000, std::nullopt, FragmentFault::malformed},
        {"samples before the fragment's header",
         kFtyp + fragment(box("traf", box("trun", u32(0) + u32(10)) + box("tfhd", u32(0x020000) + u32(1)))),
         90'000, std::nullopt, FragmentFault::malformed},
        {"a fragment's boxes running past it",
         kFtyp + fragment(box("traf", u32(4096) + "tfhd" + u32(0x020000) + u32(1))), 90'000, std::nullopt,
         FragmentFault::malformed},
        {"no track header to read it with", whole, 0, std::nullopt, FragmentFault::malformed},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "segment.m4s";
        // The view carries its length, so the zero bytes inside the boxes don't end the text
        // early. Each case overwrites the same file.
        writeFileAtomically(file, std::string_view(c.bytes));
        const FragmentDuration duration = readFragmentDuration(file, {c.timescale, 0});
        if (c.seconds) {
            // Stops the test here if there is no value, since the next line reads it.
            ASSERT_TRUE(duration.seconds) << describeFragmentFault(duration.fault);
            EXPECT_DOUBLE_EQ(*duration.seconds, *c.seconds);
        } else {
            // The message is evaluated only when the check fails, that is, when there is a value
            // to print.
            EXPECT_FALSE(duration.seconds) << *duration.seconds;
            EXPECT_EQ(duration.fault, c.fault) << describeFragmentFault(duration.fault);
        }
    }
    // A file that can't be opened comes back as a fault of its own, not as an exception or as a
    // file cut short.
    const FragmentDuration missing = readFragmentDuration(folder / "missing.m4s", {90'000, 0});
    EXPECT_FALSE(missing.seconds);
    EXPECT_EQ(missing.fault, FragmentFault::unreadable);
}

} // namespace qv
