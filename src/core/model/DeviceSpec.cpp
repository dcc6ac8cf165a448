/*
 * Converts the recording-source descriptions to and from JSON and defines the "no selection"
 * device. The composite specs hand their sizes and bounds to the nested coders, so a bad width
 * fails the display, window, area or camera around it. The decoders fill aggregates by position,
 * which ties the order of their initialisers to the member order in the header. The functions
 * share no state and may be called in any order.
 */
#include "core/model/DeviceSpec.h"

namespace qv {

// Holds strings, so it is constructed during program start-up; an initialiser of a static object
// in another source file must not rely on it being ready.
const Device Device::none{"none", "None"};

void to_json(Json& out, const DeviceSize& value) {
    out = Json::object();
    json::write(out, "width", value.width);
    json::write(out, "height", value.height);
}

void from_json(const Json& in, DeviceSize& value) {
    // Width comes first, then height. Both are 64-bit integers, so a swapped pair would compile
    // and turn 1920 x 1080 into 1080 x 1920.
    value = DeviceSize{json::require<std::int64_t>(in, "width"), json::require<std::int64_t>(in, "height")};
}

void to_json(Json& out, const DisplaySpec& value) {
    out = Json::object();
    json::write(out, "name", value.name);
    json::write(out, "size", value.size);
    json::write(out, "isRetina", value.isRetina);
    json::write(out, "scale", value.scale);
}

void from_json(const Json& in, DisplaySpec& value) {
    value = DisplaySpec{
        json::require<std::string>(in, "name"),
        json::require<DeviceSize>(in, "size"),
        json::valueOr<bool>(in, "isRetina", true),
        json::valueOr<std::int64_t>(in, "scale", 2),
    };
}

void to_json(Json& out, const WindowSpec& value) {
    out = Json::object();
    json::write(out, "app", value.app);
    json::write(out, "size", value.size);
    json::write(out, "isRetina", value.isRetina);
    json::write(out, "scale", value.scale);
    json::write(out, "bounds", value.bounds);
}

void from_json(const Json& in, WindowSpec& value) {
    // Unlike a display, a window has no decoding defaults: the initial values in the struct (false
    // and 1) never stand in for a missing key.
    value = WindowSpec{
        json::require<std::string>(in, "app"), json::require<DeviceSize>(in, "size"),
        json::require<bool>(in, "isRetina"),   json::require<std::int64_t>(in, "scale"),
        json::require<Rect>(in, "bounds"),
    };
}

void to_json(Json& out, const AreaSpec& value) {
    out = Json::object();
    json::write(out, "name", value.name);
    json::write(out, "size", value.size);
    json::write(out, "isRetina", value.isRetina);
    json::write(out, "scale", value.scale);
    json::write(out, "bounds", value.bounds);
}

void from_json(const Json& in, AreaSpec& value) {
    // Differs from the window form only in the key "name" where a window has "app", so neither
    // form decodes as the other.
    value = AreaSpec{
        json::require<std::string>(in, "name"), json::require<DeviceSize>(in, "size"),
        json::require<bool>(in, "isRetina"),    json::require<std::int64_t>(in, "scale"),
        json::require<Rect>(in, "bounds"),
    };
}

void to_json(Json& out, const CameraSpec& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "name", value.name);
    json::write(out, "size", value.size);
    json::write(out, "maxSize", value.maxSize);
    json::write(out, "maxFrameRate", value.maxFrameRate);
    json::write(out, "continuityCamera", value.continuityCamera);
}

void from_json(const Json& in, CameraSpec& value) {
    // `size` and `maxSize` have the same type and sit side by side; their order here must match
    // CameraSpec.
    value = CameraSpec{
        json::require<std::string>(in, "id"),      json::require<std::string>(in, "name"),
        json::require<DeviceSize>(in, "size"),     json::require<DeviceSize>(in, "maxSize"),
        json::require<double>(in, "maxFrameRate"), json::require<bool>(in, "continuityCamera"),
    };
}

void to_json(Json& out, const MicrophoneSpec& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "name", value.name);
}

void from_json(const Json& in, MicrophoneSpec& value) {
    value = MicrophoneSpec{json::require<std::string>(in, "id"), json::require<std::string>(in, "name")};
}

void to_json(Json& out, const DeviceSpec& value) {
    out = Json::object();
    json::write(out, "corner", value.corner);
    json::write(out, "family", value.family);
    json::write(out, "physicalHeight", value.physicalHeight);
    json::write(out, "physicalWidth", value.physicalWidth);
    json::write(out, "notchWidth", value.notchWidth);
    json::write(out, "notchHeight", value.notchHeight);
}

void from_json(const Json& in, DeviceSpec& value) {
    // Height precedes width here, the reverse of DeviceSize, and five of the six members are
    // doubles, so a misplaced initialiser would go unnoticed by the compiler.
    value = DeviceSpec{
        json::require<double>(in, "corner"),         json::require<std::string>(in, "family"),
        json::require<double>(in, "physicalHeight"), json::require<double>(in, "physicalWidth"),
        json::require<double>(in, "notchWidth"),     json::require<double>(in, "notchHeight"),
    };
}

} // namespace qv
