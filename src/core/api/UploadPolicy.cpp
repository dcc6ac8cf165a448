/*
 * Turns the JSON reply of the upload-policy call into an UploadPolicy, and converts both records
 * to and from JSON. decodeUploadPolicy() parses the body, renames the members of the outer object
 * and of its "policy" object to camel case, and then hands the result to the from_json functions,
 * which look for exact camel-case keys. The renaming therefore has to come before the decoding.
 */
#include "core/api/UploadPolicy.h"

#include "platform/base/AsciiText.h"

#include <cctype>
#include <vector>

namespace qv {
namespace {

// The object with every member name converted; members whose names collide after the conversion keep the
// value met last.
Json convertedMembers(const Json& object) {
    // A value of another type passes through unchanged, leaving its rejection to the strict
    // decoding that follows.
    if (!object.is_object()) {
        return object;
    }
    Json out = Json::object();
    for (const auto& [name, value] : object.items()) {
        out[convertFromSnakeCase(name)] = value;
    }
    return out;
}

} // namespace

// Works on the part between the outer underscores and puts those back at the end. For
// "__part__count_", first is 2 and last is 12, the inner part is "part__count", its words are
// "part" and "count", and the result is "__partCount_".
std::string convertFromSnakeCase(std::string_view name) {
    auto first = name.find_first_not_of('_');
    if (first == std::string_view::npos) {
        return std::string(name);
    }
    auto last = name.find_last_not_of('_');
    std::string_view inner = name.substr(first, last - first + 1);
    // Returning early keeps the capitals of a name already in camel case; lower-casing it as a
    // single word would turn "expiresAt" into "expiresat".
    if (inner.find('_') == std::string_view::npos) {
        return std::string(name);
    }
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= inner.size()) {
        auto end = inner.find('_', start);
        if (end == std::string_view::npos) {
            end = inner.size();
        }
        // Skipping the empty piece between adjacent underscores also guarantees that word[0]
        // exists below.
        if (end > start) {
            words.push_back(inner.substr(start, end - start));
        }
        start = end + 1;
    }
    std::string out(name.substr(0, first));
    // The inner part starts with a character other than an underscore, so words has at least one
    // entry.
    out += asciiLowercased(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string word = asciiLowercased(words[i]);
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        out += word;
    }
    out += name.substr(last + 1);
    return out;
}

void to_json(Json& out, const S3PostPolicy& value) {
    out = Json::object();
    out["url"] = value.url;
    out["fields"] = value.fields;
}

// Fields are assigned one after another, so a throw on "fields" leaves url already replaced.
void from_json(const Json& in, S3PostPolicy& value) {
    value.url = json::require<std::string>(in, "url");
    value.fields = json::require<std::map<std::string, std::string>>(in, "fields");
}

void to_json(Json& out, const UploadPolicy& value) {
    out = Json::object();
    out["policy"] = value.policy;
    out["prefix"] = value.prefix;
    out["uuid"] = value.uuid;
    out["expiresAt"] = value.expiresAt;
}

void from_json(const Json& in, UploadPolicy& value) {
    value.policy = json::require<S3PostPolicy>(in, "policy");
    value.prefix = json::require<std::string>(in, "prefix");
    value.uuid = json::require<std::string>(in, "uuid");
    value.expiresAt = json::require<std::string>(in, "expiresAt");
}

UploadPolicy decodeUploadPolicy(std::string_view body) {
    // The conversion handles one level only, which is why "policy" needs its own pass and the
    // form-field names inside "fields" keep their spelling.
    Json top = convertedMembers(json::parse(body));
    if (top.is_object()) {
        if (auto it = top.find("policy"); it != top.end()) {
            *it = convertedMembers(*it);
        }
    }
    return json::as<UploadPolicy>(top);
}

} // namespace qv
