// The parts of the update checks that need no feed: how builds are ranked, and which items can be verified
// at all. The archives themselves are tried through the feed updater (tests/update).

#include "platform/desktop/UpdateArchive.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::test {
namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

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
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(compareVersions(ascending[i], ascending[j]),
                      sign(static_cast<int>(i) - static_cast<int>(j)))
                << '"' << ascending[i] << "\" vs \"" << ascending[j] << '"';
        }
    }
    // Builds that differ only in how they are written.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1.0"}, {"1.0", "1.0.0"}, {"1.01", "1.1"}, {"2.010", "2.10"}}) {
        EXPECT_EQ(compareVersions(a, b), 0) << a << " vs " << b;
        EXPECT_EQ(compareVersions(b, a), 0) << b << " vs " << a;
    }
}

TEST(UpdateVerifier, AnItemWithoutALengthOrAReadableSignatureIsRefusedBeforeAnyByte) {
    UpdatePublicKey key{};
    AppcastItem good;
    good.versionString = "2.0";
    good.length = 100;
    good.sha256 = std::string(64, '0');
    good.signature = std::string(86, 'A') + "=="; // 64 bytes of base64
    EXPECT_TRUE(isVerifiableUpdate(good));
    EXPECT_NO_THROW(UpdateVerifier(good, key));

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
             i.signature = std::string(86, '*') + "==";
         }},
        {"too short",
         [](AppcastItem& i) {
             i.signature = "AAAA";
         }},
        {"too long",
         [](AppcastItem& i) {
             i.signature = std::string(120, 'A');
         }},
        {"trailing text",
         [](AppcastItem& i) {
             i.signature += " x";
         }},
        {"no length",
         [](AppcastItem& i) {
             i.length = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppcastItem item = good;
        c.spoil(item);
        EXPECT_FALSE(isVerifiableUpdate(item));
        EXPECT_THROW(UpdateVerifier(item, key), Error);
    }
}

} // namespace
} // namespace qv::test
