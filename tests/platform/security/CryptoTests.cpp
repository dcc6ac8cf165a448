/*
 * Checks SHA-256 and BLAKE2b digests against fixed vectors, then the random hex generator and the
 * constant-time comparison. Digests arrive as raw bytes, so a small helper turns them into
 * lower-case hex before they are compared with the expected text.
 */
#include "platform/security/Crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <span>

namespace qv {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : bytes) {
        // The high half comes first: byte 0xba gives index 11, 'b', then index 10, 'a'.
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

std::string keyBytes0To63() {
    // The key begins with a zero byte, so it is built by appending; a string made from a C literal
    // would stop at that byte.
    std::string key;
    for (int i = 0; i < 64; ++i) {
        key += static_cast<char>(i);
    }
    return key;
}

TEST(CryptoTest, DigestsMatchKnownVectors) {
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    struct Case {
        std::string data;
        std::string key;
        std::size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", "", 64,
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
         "18d38aa8dbf1925ab92386edd4009923"},
        {"", keyBytes0To63(), 64,
         "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2f"
         "f4233499391653df7aefcbc13fc51568"},
        // The length is part of the hash, not a cut of a longer one.
        {"abc", "key", 16, "2cf02ae16ac225ee731f9d359d8a1c38"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(blake2b(c.data, c.key, c.length)), c.expected) << c.data << " " << c.length;
    }
    // BLAKE2b digests are at most 64 bytes long, so 65 is the first length past the limit.
    EXPECT_THROW(blake2b("abc", "", 65), std::invalid_argument);
}

TEST(CryptoTest, RandomHexIsLowerCaseHexOfTheAskedLengthAndFresh) {
    const std::string first = randomHex(32);
    // The argument counts bytes, each giving two digits, so 32 becomes 64. regex_match has to
    // cover the whole string, which makes this a check of the length too.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_NE(randomHex(32), first);
}

TEST(CryptoTest, EqualInConstantTime) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // Unequal lengths appear in both orders, so a prefix must not pass for a match whichever side
    // is the shorter.
    const Case cases[] = {
        {"", "", true},           {"state", "state", true}, {"state", "statf", false},
        {"state", "stat", false}, {"stat", "state", false}, {"", "s", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalInConstantTime(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

} // namespace
} // namespace qv
