/*
 * Pins the JSON form of the display, window, area, camera, microphone and frame specs, and the
 * equality rule of devices. Two small helpers join parsing or dumping to the typed conversion, so
 * a test can go from text to value and back in one call. Where encoded text is compared, the
 * expected string has its keys in alphabetical order and must match character for character.
 */
#include "core/model/DeviceSpec.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qv {
namespace {

// Parsing and conversion both happen here, so a throw proves something about the conversion only
// if the text itself is well-formed JSON.
template <class T> T decode(std::string_view text) {
    return json::as<T>(json::parse(text));
}
template <class T> std::string encode(const T& value) {
    return json::dump(Json(value));
}

TEST(DeviceSpecTests, DisplaySpecDefaultsOnlyWhenAbsentOrNull) {
    const auto defaults = decode<DisplaySpec>(R"({"name":"Built-in","size":{"width":3024,"height":1964}})");
    EXPECT_EQ(defaults, (DisplaySpec{"Built-in", {3024, 1964}, true, 2}));
    // An explicit null counts as absent: isRetina becomes true and scale becomes 2.
    const auto nulls =
        decode<DisplaySpec>(R"({"name":"X","size":{"width":1,"height":2},"isRetina":null,"scale":null})");
    EXPECT_TRUE(nulls.isRetina);
    EXPECT_EQ(nulls.scale, 2);
    // A present value of the wrong type is not replaced by the default: 1 is no bool, and "2"
    // below is no number.
    EXPECT_THROW(decode<DisplaySpec>(R"({"name":"X","size":{"width":1,"height":2},"isRetina":1})"),
                 JsonError);
    EXPECT_THROW(decode<DisplaySpec>(R"({"name":"X","size":{"width":1,"height":2},"scale":"2"})"), JsonError);
    EXPECT_THROW(decode<DisplaySpec>(R"({"size":{"width":1,"height":2}})"), JsonError);
}

TEST(DeviceSpecTests, NonDefaultDisplayValuesRoundTrip) {
    const DisplaySpec spec{"Studio", {5120, 2880}, false, 1};
    const std::string text = encode(spec);
    EXPECT_EQ(text, R"({"isRetina":false,"name":"Studio","scale":1,"size":{"height":2880,"width":5120}})");
    EXPECT_EQ(decode<DisplaySpec>(text), spec);
}

TEST(DeviceSpecTests, BoundsUseTheNestedArrayForm) {
    const WindowSpec window{"Notes", {600, 400}, true, 2, Rect(10, 20, 300, 200)};
    const Json encoded = window;
    // The first two Rect arguments form the first pair and the last two the second; they print as
    // 10.0 and not 10 because they are floating-point.
    EXPECT_EQ(json::dump(encoded["bounds"]), "[[10.0,20.0],[300.0,200.0]]");
    EXPECT_EQ(json::as<WindowSpec>(encoded), window);

    const auto area = decode<AreaSpec>(
        R"({"name":"a","size":{"width":2,"height":4},"isRetina":false,"scale":1,"bounds":[[1.5,2],[3,4]]})");
    EXPECT_EQ(area.bounds, Rect(1.5, 2, 3, 4));
}

TEST(DeviceSpecTests, RequiredKeysAreRequired) {
    // The text is complete except for bounds; the camera text below lacks only continuityCamera.
    EXPECT_THROW(decode<WindowSpec>(R"({"app":"a","size":{"width":1,"height":1},"isRetina":true,"scale":2})"),
                 JsonError);
    EXPECT_THROW(decode<CameraSpec>(R"({"id":"c","name":"Cam","size":{"width":1280,"height":720},
                                        "maxSize":{"width":1920,"height":1080},"maxFrameRate":30})"),
                 JsonError);
    // A fractional width is refused rather than truncated to 1280.
    EXPECT_THROW(decode<DeviceSize>(R"({"width":1280.5,"height":720})"), JsonError);
    EXPECT_THROW(decode<MicrophoneSpec>(R"({"id":"m"})"), JsonError);
}

TEST(DeviceSpecTests, CameraMicrophoneAndDeviceSpecRoundTripFromFixtures) {
    // Written in the encoder's own key order and with 60.0, since the re-encoded text is compared
    // with this string.
    const std::string camera = R"({"continuityCamera":false,"id":"0x1","maxFrameRate":60.0,)"
                               R"("maxSize":{"height":1080,"width":1920},"name":"FaceTime HD",)"
                               R"("size":{"height":720,"width":1280}})";
    const auto decodedCamera = decode<CameraSpec>(camera);
    EXPECT_EQ(decodedCamera, (CameraSpec{"0x1", "FaceTime HD", {1280, 720}, {1920, 1080}, 60.0, false}));
    EXPECT_EQ(encode(decodedCamera), camera);

    const std::string microphone = R"({"id":"mic-1","name":"USB Mic"})";
    EXPECT_EQ(encode(decode<MicrophoneSpec>(microphone)), microphone);

    const DeviceSpec frame{12.5, "laptop", 200.0, 300.0, 20.0, 5.0};
    EXPECT_EQ(decode<DeviceSpec>(encode(frame)), frame);
}

TEST(DeviceSpecTests, DevicesAreEqualAndHashedByIdentifier) {
    const Device a{"cam-1", "Front"};
    // Same id, other name: the two compare equal, so their hashes must agree too, or the set below
    // could keep both.
    const Device b{"cam-1", "Renamed"};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Device>{}(a), std::hash<Device>{}(b));
    EXPECT_NE(a, (Device{"cam-2", "Front"}));
    std::unordered_set<Device> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(Device::none.id, "none");
    EXPECT_EQ(Device::none.name, "None");
}

} // namespace
} // namespace qv
