/*
 * Checks the mapping from raw 64-bit draws to doubles and integers, using scripted values where
 * exact results matter and seeded generators where repeatability does. It also checks the shape of
 * generated UUID strings and what the validator accepts.
 */
#include "platform/base/Random.h"
#include "platform/base/Uuid.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace qv {
namespace {

// Returns the given raw values in order.
class ScriptedSource final : public RandomSource {
public:
    explicit ScriptedSource(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
    std::uint64_t nextUInt64() override {
        // front() on an empty deque is undefined, so a script must hold at least as many values as
        // the calls under test will draw.
        auto v = values_.front();
        values_.pop_front();
        return v;
    }

private:
    std::deque<std::uint64_t> values_;
};

TEST(RandomSourceTest, UniformCoversTheClosedRange) {
    constexpr std::uint64_t kTop = 1ULL << 53;
    // Raw 0 maps to the lower bound, raw 2^53 to the upper bound, the midpoint to the middle.
    ScriptedSource source({0, kTop, kTop / 2});
    EXPECT_EQ(source.uniform(0.0, 0.1), 0.0);
    EXPECT_EQ(source.uniform(0.0, 0.1), 0.1);
    // Raw 2^52 is half of 2^53, so the result is 2.0 + 0.5 * (4.0 - 2.0) = 3.0.
    EXPECT_EQ(source.uniform(2.0, 4.0), 3.0);
    // A raw value in the biased tail is drawn again rather than folded.
    ScriptedSource rejecting({~0ULL, 5});
    EXPECT_EQ(rejecting.uniformInt(0, 9), 5);
}

TEST(RandomSourceTest, SeededSourcesRepeatAndStayInRange) {
    SeededRandomSource a(42);
    SeededRandomSource b(42);
    SeededRandomSource c(43);
    std::vector<double> fromA;
    std::vector<double> fromC;
    for (int i = 0; i < 1000; ++i) {
        double v = a.uniform(0.0, 0.1);
        EXPECT_EQ(v, b.uniform(0.0, 0.1));
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 0.1);
        fromA.push_back(v);
        fromC.push_back(c.uniform(0.0, 0.1));
        auto n = a.uniformInt(-3, 3);
        EXPECT_GE(n, -3);
        EXPECT_LE(n, 3);
        // The result is discarded, but the draw keeps b in step with a. Without it the next
        // comparison of doubles would fail.
        b.uniformInt(-3, 3);
    }
    EXPECT_NE(fromA, fromC);
    EXPECT_EQ(SeededRandomSource(7).uniformInt(5, 5), 5);
    EXPECT_NE(RandomSource::system().nextUInt64(), RandomSource::system().nextUInt64());
}

TEST(UuidTest, MakesUpperCaseVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = makeUUIDString();
        // Must stop the test on failure, because the fixed indexes below rely on the full length.
        ASSERT_TRUE(isUUIDString(id)) << id;
        // After 8 digits, a hyphen, 4 digits and a hyphen, index 14 is the version digit. Index 19
        // holds the variant, whose top bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        for (char ch : id) {
            EXPECT_FALSE(ch >= 'a' && ch <= 'z') << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Among these are a string without hyphens, one a digit short, one with G as a digit and one
    // with an underscore for the last hyphen.
    for (auto bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                     "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"}) {
        EXPECT_FALSE(isUUIDString(bad)) << bad;
    }
    // The validator takes lower case too, although makeUUIDString emits upper case only.
    EXPECT_TRUE(isUUIDString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
}

} // namespace
} // namespace qv
