#include "core/foundation/DebugSim.h"
#include "core/foundation/Preferences.h"
#include "core/foundation/UserDefaultsBacked.h"
#include "core/foundation/UserInfoProvider.h"

#include "platform/base/Bundle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Stand-ins of the domain records the per-user preferences keep, with the same kind of JSON coding.
struct TestWorkspace {
    std::string id;
    std::string name;
    friend bool operator==(const TestWorkspace&, const TestWorkspace&) = default;
};
void to_json(Json& out, const TestWorkspace& w) {
    out = Json{{"id", w.id}, {"name", w.name}};
}
void from_json(const Json& in, TestWorkspace& w) {
    w.id = json::require<std::string>(in, "id");
    w.name = json::require<std::string>(in, "name");
}

struct TestArea {
    std::string displayId;
    double width = 0;
    friend bool operator==(const TestArea&, const TestArea&) = default;
};
void to_json(Json& out, const TestArea& a) {
    out = Json{{"displayId", a.displayId}, {"width", a.width}};
}
void from_json(const Json& in, TestArea& a) {
    a.displayId = json::require<std::string>(in, "displayId");
    a.width = json::require<double>(in, "width");
}

enum class TestDisplayType { display, area };
void to_json(Json& out, TestDisplayType t) {
    out = t == TestDisplayType::display ? "display" : "area";
}
void from_json(const Json& in, TestDisplayType& t) {
    auto raw = json::as<std::string>(in);
    if (raw == "display")
        t = TestDisplayType::display;
    else if (raw == "area")
        t = TestDisplayType::area;
    else
        throw JsonError(JsonError::Kind::dataCorrupted, {}, raw);
}

// A value whose encoding always fails.
struct Unencodable {};
[[noreturn]] void to_json(Json&, const Unencodable&) {
    throw std::runtime_error("cannot encode");
}

std::string stored(UserDefaults& store, const std::string& key) {
    auto data = store.dataValue(key);
    return data ? toString(*data) : "<none>";
}

class PerUserPreferencesTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> store_ = UserDefaults::inMemory();
    std::shared_ptr<FakeUserInfoProvider> users_ = std::make_shared<FakeUserInfoProvider>();
    ScopedUserInfoProvider scoped_{users_};
};

TEST(PerUserKeys, AreThePrefixAndUserIdAndDisplayId) {
    EXPECT_EQ(workspaceKey("u1"), "workspace-u1");
    EXPECT_EQ(recordingTypeKey("u1"), "recording-type-u1");
    EXPECT_EQ(recordAreaKey("u1", "69733382"), "record-area-u1-69733382");
}

TEST_F(PerUserPreferencesTest, SignedOutReadsNothingAndWritesNothing) {
    users_->setUserId("u1");
    saveWorkspace(TestWorkspace{"w1", "One"}, *store_);
    saveRecordArea(TestArea{"d1", 100}, *store_);
    const auto before = store_->keys();

    users_->setUserId(std::nullopt);
    EXPECT_EQ(savedWorkspace<TestWorkspace>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordingType<TestDisplayType>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordArea<TestArea>("d1", *store_), std::nullopt);
    saveWorkspace(TestWorkspace{"w2", "Two"}, *store_);
    saveRecordingType(TestDisplayType::area, *store_);
    saveRecordArea(TestArea{"d2", 5}, *store_);
    clearSavedWorkspace(*store_);
    removeSavedRecordArea("d1", *store_);
    EXPECT_EQ(store_->keys(), before);
    EXPECT_EQ(stored(*store_, "workspace-u1"), R"({"id":"w1","name":"One"})");
}

TEST_F(PerUserPreferencesTest, UsersKeepSeparateValuesAndShareTheQuality) {
    users_->setUserId("alice");
    saveWorkspace(TestWorkspace{"wa", "Alice's"}, *store_);
    saveRecordingType(TestDisplayType::area, *store_);
    saveRecordingQuality(Resolution::QHD, *store_);

    users_->setUserId("bob");
    EXPECT_EQ(savedWorkspace<TestWorkspace>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordingType<TestDisplayType>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordingQuality(*store_), Resolution::QHD);
    saveWorkspace(TestWorkspace{"wb", "Bob's"}, *store_);

    users_->setUserId("alice");
    EXPECT_EQ(savedWorkspace<TestWorkspace>(*store_), (TestWorkspace{"wa", "Alice's"}));
    EXPECT_EQ(savedRecordingType<TestDisplayType>(*store_), TestDisplayType::area);
    EXPECT_EQ(stored(*store_, "workspace-bob"), R"({"id":"wb","name":"Bob's"})");
    EXPECT_EQ(stored(*store_, "recording-type-alice"), R"("area")");
}

TEST_F(PerUserPreferencesTest, AreasAreFiledUnderTheirOwnDisplay) {
    users_->setUserId("u1");
    saveRecordArea(TestArea{"d1", 100}, *store_);
    saveRecordArea(TestArea{"d2", 200}, *store_);

    EXPECT_EQ(savedRecordArea<TestArea>("d1", *store_), (TestArea{"d1", 100}));
    EXPECT_EQ(savedRecordArea<TestArea>("d2", *store_), (TestArea{"d2", 200}));
    EXPECT_EQ(stored(*store_, "record-area-u1-d2"), R"({"displayId":"d2","width":200.0})");

    removeSavedRecordArea("d1", *store_);
    EXPECT_EQ(savedRecordArea<TestArea>("d1", *store_), std::nullopt);
    EXPECT_TRUE(savedRecordArea<TestArea>("d2", *store_).has_value());
}

TEST_F(PerUserPreferencesTest, ClearSavedWorkspaceRemovesOnlyStoredData) {
    users_->setUserId("u1");
    store_->set("workspace-u1", DefaultsValue(std::string("not data")));
    clearSavedWorkspace(*store_);
    EXPECT_TRUE(store_->object("workspace-u1").has_value()); // a non-data value is left alone

    saveWorkspace(TestWorkspace{"w", "W"}, *store_);
    clearSavedWorkspace(*store_);
    EXPECT_FALSE(store_->object("workspace-u1").has_value());
}

TEST_F(PerUserPreferencesTest, UndecodableOrUnencodableValuesFallBackSilently) {
    users_->setUserId("u1");
    store_->set("workspace-u1", DefaultsValue(toBytes(R"({"id":"w"})"))); // "name" missing
    store_->set("recording-type-u1", DefaultsValue(toBytes(R"("Display")")));
    store_->set("record-area-u1-d1", DefaultsValue(toBytes("{not json")));
    EXPECT_EQ(savedWorkspace<TestWorkspace>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordingType<TestDisplayType>(*store_), std::nullopt);
    EXPECT_EQ(savedRecordArea<TestArea>("d1", *store_), std::nullopt);

    const auto before = store_->keys();
    saveWorkspace(Unencodable{}, *store_);
    EXPECT_EQ(store_->keys(), before);
    EXPECT_EQ(stored(*store_, "workspace-u1"), R"({"id":"w"})");
}

TEST(GlobalPreferences, DefaultsAndWrongKinds) {
    auto store = UserDefaults::inMemory();
    EXPECT_EQ(savedRecordingQuality(*store), Resolution::FHD);
    EXPECT_FALSE(isEventLoggingEnabled(*store));
    EXPECT_TRUE(keyboardEventsEnabled(*store));
    EXPECT_TRUE(mouseEventsEnabled(*store));
    EXPECT_EQ(savedUpdateChannel(*store), "release");

    // Values of another kind read as the default: no number is taken for a Boolean.
    store->set("logEvents", DefaultsValue(1));
    store->set("keyboardEvents", DefaultsValue(0));
    store->set("mouseEvents", DefaultsValue(std::string("false")));
    store->set("updateChannel", DefaultsValue(true));
    store->set("recording-quality", DefaultsValue(toBytes("1000")));
    EXPECT_FALSE(isEventLoggingEnabled(*store));
    EXPECT_TRUE(keyboardEventsEnabled(*store));
    EXPECT_TRUE(mouseEventsEnabled(*store));
    EXPECT_EQ(savedUpdateChannel(*store), "release");
    EXPECT_EQ(savedRecordingQuality(*store), Resolution::FHD);

    store->set("logEvents", DefaultsValue(true));
    store->set("mouseEvents", DefaultsValue(false));
    saveUpdateChannel("beta", *store);
    saveRecordingQuality(Resolution::QVGA, *store);
    EXPECT_TRUE(isEventLoggingEnabled(*store));
    EXPECT_FALSE(mouseEventsEnabled(*store));
    EXPECT_EQ(savedUpdateChannel(*store), "beta");
    EXPECT_EQ(savedRecordingQuality(*store), Resolution::QVGA);
    EXPECT_EQ(stored(*store, "recording-quality"), "240");
}

TEST(UserDefaultsBacked, ReadsOnlyItsKindAndWritesThrough) {
    auto store = UserDefaults::inMemory();
    UserDefaultsBacked<bool> flag("hasSeenPermissions", false, store);
    EXPECT_FALSE(flag.wrappedValue());
    store->set("hasSeenPermissions", DefaultsValue(1));
    EXPECT_FALSE(flag.wrappedValue());
    flag.setWrappedValue(true);
    EXPECT_TRUE(flag.wrappedValue());
    EXPECT_EQ(store->boolValue("hasSeenPermissions"), true);
    flag.remove();
    EXPECT_FALSE(store->object("hasSeenPermissions").has_value());
    EXPECT_FALSE(flag.wrappedValue());

    UserDefaultsBacked<double> number("scale", 1.5, store);
    store->set("scale", DefaultsValue(2));
    EXPECT_EQ(number.wrappedValue(), 2.0); // a stored integer reads as a double
}

TEST(UserDefaultsBacked, SuitesMustBeNamesTheStoreCanOpen) {
    EXPECT_THROW(UserDefaultsBacked<bool>("k", false, std::optional<std::string>("../escape")),
                 std::invalid_argument);
}

TEST(CodableUserDefaultsBacked, UndecodableDataReadsTheDefaultAndStaysUntilTheNextWrite) {
    auto store = UserDefaults::inMemory();
    CodableUserDefaultsBacked<TestWorkspace> last("lastWorkspace", TestWorkspace{"none", "None"}, store);
    EXPECT_EQ(last.wrappedValue(), (TestWorkspace{"none", "None"}));

    store->set("lastWorkspace", DefaultsValue(toBytes(R"({"identifier":"old"})")));
    EXPECT_EQ(last.wrappedValue(), (TestWorkspace{"none", "None"}));
    EXPECT_EQ(stored(*store, "lastWorkspace"), R"({"identifier":"old"})");

    last.setWrappedValue(TestWorkspace{"w", "W"});
    EXPECT_EQ(last.wrappedValue(), (TestWorkspace{"w", "W"}));
    EXPECT_EQ(stored(*store, "lastWorkspace"), R"({"id":"w","name":"W"})");

    CodableUserDefaultsBacked<Unencodable> broken("lastWorkspace", Unencodable{}, store);
    broken.setWrappedValue(Unencodable{});
    EXPECT_EQ(stored(*store, "lastWorkspace"), R"({"id":"w","name":"W"})");
    last.remove();
    EXPECT_FALSE(store->object("lastWorkspace").has_value());
}

class DebugSimTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        previous_ = Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"CFBundleIdentifier", GetParam()}}));
    }
    void TearDown() override { Bundle::setMain(previous_); }

    std::shared_ptr<const Bundle> previous_;
    std::shared_ptr<UserDefaults> store_ = UserDefaults::inMemory();
};

TEST_P(DebugSimTest, SlowStartStreamIsReadOnlyInTheDevelopmentBuild) {
    const bool development = GetParam() == "Build.Tarsel.Quorvia.Dev";
    EXPECT_EQ(DebugSim::isDevelopmentBuild(), development);

    DebugSim::setSlowStartStream(DebugSim::SlowStartStream::camera, *store_);
    EXPECT_EQ(store_->stringValue("debugSlowStartStream"), "camera"); // written in any build
    EXPECT_EQ(DebugSim::slowStartStream(*store_),
              development ? DebugSim::SlowStartStream::camera : DebugSim::SlowStartStream::none);

    store_->set("debugSlowStartStream", DefaultsValue(std::string("Camera")));
    EXPECT_EQ(DebugSim::slowStartStream(*store_), DebugSim::SlowStartStream::none);
}

INSTANTIATE_TEST_SUITE_P(Builds, DebugSimTest,
                         ::testing::Values("Build.Tarsel.Quorvia.Dev", "build.tarsel.quorvia",
                                           "other.app.dev"));

TEST(DebugSim, SlowStartSecondsAboveZeroElseFifteen) {
    auto store = UserDefaults::inMemory();
    EXPECT_EQ(DebugSim::slowStartSeconds(*store), 15.0);
    for (double seconds : {0.0, -3.0}) {
        DebugSim::setSlowStartSeconds(seconds, *store);
        EXPECT_EQ(store->doubleValue("debugSlowStartSeconds"), seconds); // stored unchanged
        EXPECT_EQ(DebugSim::slowStartSeconds(*store), 15.0);
    }
    DebugSim::setSlowStartSeconds(8.0, *store);
    EXPECT_EQ(DebugSim::slowStartSeconds(*store), 8.0);
}

TEST(DebugSim, CasesRawValuesAndDisplayNames) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto stream : DebugSim::allStreams) {
        seen.emplace_back(DebugSim::rawValue(stream), DebugSim::displayName(stream));
        EXPECT_EQ(DebugSim::streamFromRawValue(DebugSim::rawValue(stream)), stream);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"none", "Off"},
                                                                      {"camera", "Camera"},
                                                                      {"screen", "Screen"},
                                                                      {"audio", "Microphone"},
                                                                      {"system", "System Audio"}}));
    EXPECT_EQ(DebugSim::streamFromRawValue("microphone"), std::nullopt);
}

} // namespace
} // namespace qv
