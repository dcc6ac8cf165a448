/*
 * Checks Base64 in both directions: known pairs and all 256 byte values must round-trip, and
 * malformed text must give nullopt rather than a partial result.
 */
#include "platform/base/Bytes.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(toBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), toBytes(plain)) << encoded;
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64Test, RejectsMalformedInput) {
    // "Zh==" and "Zm9=" are padded correctly but have nonzero spare bits, so a lax decoder would
    // read them like "Zg==" and "Zm8=". "-_8=" uses the URL alphabet.
    for (auto bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zm9v====", "Zg==Zm9v",
                     "Zh==", "Zm9=", "-_8=", "Zm9v!A=="}) {
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace qv
