// The parts of the update checks that need no feed: how builds are ranked, which items the release key
// signed, and an archive held to its signed length and checksum. The archives themselves are tried through
// the feed updater (tests/update).

#include "platform/desktop/UpdateArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace qv::test {
namespace {

// Reduces a difference of list positions to -1, 0 or 1, the exact values compareVersions has to
// return: positions 3 and 7 give -4, so -1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

// Numbers rank by value, not as text: 1.9 comes before 1.10 and 1.10b2 before 1.10b10. The entry
// 18446744073709551616 is 2^64, one more than a 64-bit integer holds, so a comparison that parses
// into one would misplace it.
TEST(CompareVersions, RanksEveryPairOfBuildsConsistently) {
    // Strictly ascending: every pair must compare by its place in the list, whatever the pair mixes.
    const std::vector<std::string> ascending = {"",
                                                "0.9",
                                                "1",
                                                "1.0.1",
                                                "1.2",
                                                "1.9",
                                                "1.9a",
                                                "1.9b",
                                                "1.10",
                                                "1.10.0.1",
                                                "1.10a",
                                                "1.10b2",
                                                "1.10b10",
                                                "1.11",
                                                "1.a",
                                                "2.0",
                                                "2.0b1",
                                                "10",
                                                "18446744073709551616",
                                                "18446744073709551616.1"};
    // Runs all 400 ordered pairs of the 20 entries, each with itself included, so a ranking that
    // is right for neighbours but not transitive or not symmetric fails too.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            // The indexes are cast before subtracting because an unsigned difference would wrap
            // instead of going negative.
            EXPECT_EQ(compareVersions(ascending[i], ascending[j]),
                      sign(static_cast<int>(i) - static_cast<int>(j)))
                << '"' << ascending[i] << "\" vs \"" << ascending[j] << '"';
        }
    }
    // Builds that differ only in how they are written.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1.0"}, {"1.0", "1.0.0"}, {"1.01", "1.1"}, {"2.010", "2.10"}}) {
        // Trailing zero parts and leading zeros carry no weight, and equality has to hold in both
        // directions.
        EXPECT_EQ(compareVersions(a, b), 0) << a << " vs " << b;
        EXPECT_EQ(compareVersions(b, a), 0) << b << " vs " << a;
    }
}

/// A release key of the test's own and an item it signed, as a feed would carry it.
struct SignedItem {
    UpdatePublicKey publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    AppcastItem item;

    // sodium_init returns 1 when the library is already set up, so anything from 0 up is success.
    // Each object draws a fresh key pair, which is why a second SignedItem can play a stranger.
    // The signature comes last because it covers the three fields set before it.
    SignedItem() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        item.versionString = "2.0";
        item.length = 100;
        item.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
        item.signature = sign(item.versionString, item.length, item.sha256);
    }

    // Takes the values instead of reading the item, so a case can sign something other than what
    // this object holds. The result is a detached Ed25519 signature over the statement, in base64.
    std::string sign(std::string_view version, std::uint64_t length, std::string_view sha256) const {
        const std::string statement = signedUpdateStatement(version, length, sha256);
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                             secretKey.data());
        return base64(signature.data(), signature.size());
    }

    static std::string base64(const unsigned char* bytes, std::size_t size) {
        // The encoded length counts the terminating zero: a 64-byte signature needs 89 characters
        // here, and the resize below cuts the string to the 88 that are text.
        std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }
};

TEST(UpdateVerifier, AnItemTheKeyDidNotSignIsRefusedBeforeAnyByte) {
    const SignedItem signer;
    // The untouched item must pass first; otherwise the refusals below would prove nothing about
    // what each case spoils.
    EXPECT_TRUE(isVerifiedUpdate(signer.item, signer.publicKey));
    EXPECT_NO_THROW(UpdateVerifier(signer.item, signer.publicKey));

    std::array<unsigned char, crypto_sign_BYTES> noise{};
    // Random bytes of the right size: they decode properly, so the signature check itself has to
    // turn them down.
    randombytes_buf(noise.data(), noise.size());
    const std::string forged = SignedItem::base64(noise.data(), noise.size());
    const SignedItem stranger;
    struct Case {
        const char* name;
        std::function<void(AppcastItem&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no signature",
         [](AppcastItem& i) {
             i.signature.clear();
         }},
        {"not base64",
         [](AppcastItem& i) {
             // 86 characters plus two of padding make 88, the length of a real signature, so the
             // alphabet is what is wrong and not the size.
             i.signature = std::string(86, '*') + "==";
         }},
        {"too short",
         [](AppcastItem& i) {
             // Decodes to 3 bytes where 64 are needed; the 120 characters of the next case decode
             // to 90.
             i.signature = "AAAA";
         }},
        {"too long",
         [](AppcastItem& i) {
             i.signature = std::string(120, 'A');
         }},
        {"trailing text",
         [](AppcastItem& i) {
             // The valid signature is still in front, so a decoder that stopped quietly at the
             // first foreign character would accept this.
             i.signature += " x";
         }},
        {"no length",
         [](AppcastItem& i) {
             i.length = 0;
         }},
        {"a well-formed forged signature",
         [&](AppcastItem& i) {
             i.signature = forged;
         }},
        {"signed by another key",
         [&](AppcastItem& i) {
             i.signature = stranger.sign(i.versionString, i.length, i.sha256);
         }},
        {"another build than signed",
         [](AppcastItem& i) {
             i.versionString = "97.0";
         }},
        {"another length than signed",
         [](AppcastItem& i) {
             i.length = 31'457'280;
         }},
        {"another checksum than signed",
         [](AppcastItem& i) {
             // Turns the leading 9 into an a, still a hex digit, so the checksum stays well formed
             // and the signature is what no longer fits.
             i.sha256[0] = 'a';
         }},
        // Signed as written, but never what the archive's digest is written as: it could never match.
        {"a checksum in capitals, signed so",
         [&](AppcastItem& i) {
             std::transform(i.sha256.begin(), i.sha256.end(), i.sha256.begin(),
                            [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
             i.signature = signer.sign(i.versionString, i.length, i.sha256);
         }},
        {"a checksum cut short, signed so",
         [&](AppcastItem& i) {
             // Leaves 63 digits and signs them again: the signature is valid, so the refusal has
             // to come from the checksum's form.
             i.sha256.pop_back();
             i.signature = signer.sign(i.versionString, i.length, i.sha256);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one spoiled field does not carry over to the next.
        AppcastItem item = signer.item;
        c.spoil(item);
        EXPECT_FALSE(isVerifiedUpdate(item, signer.publicKey));
        // The constructor has to throw by itself, before update() has been given a byte.
        EXPECT_THROW(UpdateVerifier(item, signer.publicKey), Error);
    }
}

TEST(UpdateVerifier, TheArchiveIsHeldToTheSignedLengthAndChecksum) {
    SignedItem signer;
    const std::string archive = "test";
    signer.item.length = archive.size();
    signer.item.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"; // of "test"
    // Signed again because the length changes from 100 to 4; the version must match the one the
    // constructor put in the item.
    signer.item.signature = signer.sign("2.0", archive.size(), signer.item.sha256);
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    {
        UpdateVerifier verifier(signer.item, signer.publicKey);
        // Fed in two pieces to show that the length and checksum run on across calls.
        verifier.update(bytes("te"));
        verifier.update(bytes("st"));
        EXPECT_NO_THROW(verifier.finish());
    }
    {
        UpdateVerifier verifier(signer.item, signer.publicKey);
        // Four bytes as signed, so the length holds and the difference shows up at finish(), when
        // the digest is complete.
        verifier.update(bytes("tesT"));
        EXPECT_THROW(verifier.finish(), Error) << "another archive of the same length";
    }
    {
        UpdateVerifier verifier(signer.item, signer.publicKey);
        verifier.update(bytes("tes"));
        EXPECT_THROW(verifier.finish(), Error) << "cut short";
    }
    {
        UpdateVerifier verifier(signer.item, signer.publicKey);
        verifier.update(bytes("test"));
        // The fifth byte is refused by update() itself, without waiting for finish().
        EXPECT_THROW(verifier.update(bytes("!")), Error) << "longer than signed";
    }
}

} // namespace
} // namespace qv::test
