/*
 * Keeps typed preference values in a map in memory and mirrors a file-backed store to one JSON
 * file. Construction reads the file once through decode(); after that, reads are answered from the
 * map. A change updates the map under mutex_, rewrites the whole file through encode() with the
 * lock still held, and posts the notification once the lock is released. atPath() hands out
 * file-backed stores from a process-wide registry, so callers naming the same path share one live
 * store. A failed write leaves dirty_ set, and the next change or synchronize() writes again.
 */
#include "platform/base/UserDefaults.h"

#include "platform/base/NotificationCenter.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/Json.h"
#include "platform/base/LogSink.h"
#include "platform/base/UserFolders.h"
#include "platform/base/Utf8Text.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qv {

namespace {

// An object with one member under one of these keys is a tagged value, not a dictionary: {"$data":
// "AQI="} is the bytes 01 02. Files on disk hold these spellings, so a changed one would make old
// values read back as plain dictionaries.
constexpr std::string_view kDataKey = "$data";
constexpr std::string_view kDictKey = "$dict";
constexpr std::string_view kDoubleKey = "$double";
constexpr std::string_view kStringKey = "$string";

// Far above what the program stores (a teleprompter script is the largest value); a file beyond it is not
// preferences the program wrote, and parsing it would take several times its size in memory at every start.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Runs with a store's mutex_ held when called from persistLocked(), and with the registry's mutex
// held when a store is built by atPath(). Neither mutex is recursive, so logging must not come
// back into that store or into atPath().
void logError(const std::string& message) {
    auto subsystem =
        asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    writeLog(LogLevel::error, subsystem, "UserDefaults", message);
}

// Accepts a name that can stand as one file name: '/' is outside the allowed set, and refusing a
// leading '.' rules out "." and "..". The 200-byte limit leaves room for ".json" and the
// ".unreadable-N" suffix.
bool isPlainComponent(std::string_view name) {
    if (name.empty() || name[0] == '.' || name.size() > 200) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Json encode(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                // JSON has no literal for NaN or infinity; dump() would write null, which decode()
                // drops.
                if (std::isnan(v)) {
                    // The doubled braces matter: they build an object with one member, where a
                    // single pair would build a two-element array.
                    return Json{{kDoubleKey, "nan"}};
                }
                if (std::isinf(v)) {
                    return Json{{kDoubleKey, v > 0 ? "inf" : "-inf"}};
                }
                return v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // JSON text holds only UTF-8: other bytes are kept whole as tagged base64.
                if (!isValidUtf8(v)) {
                    return Json{{kStringKey, base64Encode(toBytes(v))}};
                }
                return v;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return Json{{kDataKey, base64Encode(v)}};
            } else if constexpr (std::is_same_v<T, DefaultsValue::Array>) {
                Json array = Json::array();
                for (const auto& element : v) {
                    array.push_back(encode(element));
                }
                return array;
            } else if constexpr (std::is_same_v<T, DefaultsValue::Dictionary>) {
                Json object = Json::object();
                // A dictionary that itself holds {"$data": "x"} would read back as bytes, so a key
                // starting with '$' has the whole dictionary written as {"$dict": {"$data": "x"}}.
                bool needsWrapper = false;
                for (const auto& [key, element] : v) {
                    needsWrapper = needsWrapper || (!key.empty() && key[0] == '$');
                    object[key] = encode(element);
                }
                return needsWrapper ? Json{{kDictKey, std::move(object)}} : object;
            } else {
                return v;
            }
        },
        value.storage());
}

// Integers of the file beyond the signed 64-bit range, which the store keeps as the nearest double.
using Widened = std::vector<std::uint64_t>;

std::optional<DefaultsValue> decode(const Json& json, Widened& widened);

// Takes the object as a plain dictionary without looking for a tag on it, which is what lets the
// content of "$dict" hold '$' keys. A member that does not decode is left out and the rest are
// kept.
std::optional<DefaultsValue> decodeDictionary(const Json& object, Widened& widened) {
    DefaultsValue::Dictionary dictionary;
    for (const auto& [key, element] : object.items()) {
        if (auto value = decode(element, widened)) {
            dictionary.emplace(key, std::move(*value));
        }
    }
    return DefaultsValue(std::move(dictionary));
}

// Returns nullopt for null and for a tag with a malformed payload; the caller then drops that one
// value instead of rejecting the file. Integers turned into doubles at any depth are added to
// widened for the constructor to log.
std::optional<DefaultsValue> decode(const Json& json, Widened& widened) {
    switch (json.type()) {
    case Json::value_t::boolean:
        return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer:
        return DefaultsValue(json.get<std::int64_t>());
    // The parser gives non-negative integers this type, so a stored 42 arrives here and must be
    // turned back into int64. The largest int64 is 9223372036854775807; one more than that becomes
    // a double.
    case Json::value_t::number_unsigned: {
        auto v = json.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return DefaultsValue(static_cast<std::int64_t>(v));
        }
        widened.push_back(v);
        return DefaultsValue(static_cast<double>(v));
    }
    case Json::value_t::number_float:
        return DefaultsValue(json.get<double>());
    case Json::value_t::string:
        return DefaultsValue(json.get<std::string>());
    case Json::value_t::array: {
        DefaultsValue::Array array;
        // Skipping an element closes the gap: [1, null, 2] becomes [1, 2], so later indexes shift.
        for (const auto& element : json) {
            if (auto value = decode(element, widened)) {
                array.push_back(std::move(*value));
            }
        }
        return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
        // encode() writes a tag as the sole member, so an object with "$data" and a second key is
        // an ordinary dictionary.
        if (json.size() == 1) {
            auto it = json.begin();
            if (it.key() == kDataKey) {
                if (!it->is_string()) {
                    return std::nullopt;
                }
                auto bytes = base64Decode(it->get<std::string>());
                return bytes ? std::optional<DefaultsValue>(DefaultsValue(std::move(*bytes))) : std::nullopt;
            }
            if (it.key() == kStringKey) {
                auto bytes = it->is_string() ? base64Decode(it->get<std::string>()) : std::nullopt;
                return bytes ? std::optional<DefaultsValue>(DefaultsValue(toString(*bytes))) : std::nullopt;
            }
            if (it.key() == kDictKey) {
                return it->is_object() ? decodeDictionary(*it, widened) : std::nullopt;
            }
            if (it.key() == kDoubleKey) {
                auto text = it->is_string() ? it->get<std::string>() : std::string();
                if (text == "nan") {
                    return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
                }
                if (text == "inf" || text == "-inf") {
                    return DefaultsValue(text == "inf" ? std::numeric_limits<double>::infinity()
                                                       : -std::numeric_limits<double>::infinity());
                }
                return std::nullopt;
            }
        }
        return decodeDictionary(json, widened);
    }
    default:
        return std::nullopt;
    }
}

// Whether every dictionary key in value is UTF-8 (the file's object keys can hold nothing else).
bool hasOnlyUtf8Keys(const DefaultsValue& value) {
    if (const auto* array = value.getIf<DefaultsValue::Array>()) {
        return std::all_of(array->begin(), array->end(), hasOnlyUtf8Keys);
    }
    if (const auto* dictionary = value.getIf<DefaultsValue::Dictionary>()) {
        return std::all_of(dictionary->begin(), dictionary->end(), [](const auto& entry) {
            return isValidUtf8(entry.first) && hasOnlyUtf8Keys(entry.second);
        });
    }
    // Scalars hold no keys. A string value that is not UTF-8 passes too, because encode() can
    // store it as base64.
    return true;
}

// Moves an unreadable file out of the way under a name nothing else uses ("<name>.unreadable", then
// "<name>.unreadable-2", ...), so that the first write keeps what it held for the user to recover.
void setAside(const std::filesystem::path& file) {
    int error = 0;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        auto aside = file;
        aside += attempt == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", attempt);
        std::error_code ec;
        // The plain rename below would replace an existing target, so a name already taken is
        // skipped before either call.
        if (std::filesystem::exists(aside, ec)) {
            continue;
        }
        // The no-replace rename keeps a file that appeared meanwhile; a file system without it gets the plain
        // rename.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ||
            (errno == EINVAL && std::rename(file.c_str(), aside.c_str()) == 0)) {
            logError(fmt::format("[UserDefaults] Moved the unreadable file aside to {}", aside.string()));
            return;
        }
        error = errno;
        // EEXIST means the name was taken after the check, so the next number is tried. Another
        // error, such as a missing permission, ends the search.
        if (error != EEXIST) {
            break;
        }
    }
    logError(fmt::format("[UserDefaults] Cannot move the unreadable file {} aside: {}", file.string(),
                         error != 0 ? std::strerror(error) : "every name is taken"));
}

// Weak pointers let a store die with its last user. Its entry stays behind expired and is filled
// again when the path is next asked for.
struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::weak_ptr<UserDefaults>> stores;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::filesystem::path storeFolder() {
    return UserFolders::config() / "Quorvia";
}

} // namespace

// Touches values_ without mutex_, since no other thread can have the object yet. dirty_ stays
// false, so loading alone never writes the file.
UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
    if (!file_) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*file_, ec)) {
        return;
    }
    try {
        // The parse's depth limit keeps the recursive decoding within the stack, and the size bound the
        // memory the parse takes.
        const Json top = json::parse(toString(readFile(*file_, kMaxFileBytes)));
        // Valid JSON such as [1, 2] has no keys to load; throwing sends it down the same path as
        // text that does not parse.
        if (!top.is_object()) {
            throw std::runtime_error("the top level is not an object");
        }
        for (const auto& [key, element] : top.items()) {
            // Fresh for each top-level key, so the log can name the preference even when the
            // number sits deep inside its value.
            Widened widened;
            if (auto value = decode(element, widened)) {
                values_.emplace(key, std::move(*value));
            }
            // Told once per value: the kind the program reads changes from integer to double.
            for (const std::uint64_t number : widened) {
                logError(fmt::format("[UserDefaults] \"{}\" holds {}, beyond the integer range: read as the "
                                     "double {}",
                                     key, number, static_cast<double>(number)));
            }
        }
    } catch (const std::exception& e) {
        logError(fmt::format("[UserDefaults] Cannot read {}: {}", file_->string(), describeError(e)));
        // Loading is all or nothing: entries added before an exception are discarded.
        values_.clear();
        setAside(*file_);
    }
}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    // Kept alive for the whole process so that every caller shares one store.
    static std::shared_ptr<UserDefaults> store = [] {
        auto id = Bundle::main()->bundleIdentifier().value_or("");
        // The identifier becomes a file name, so one that contains '/' or starts with '.' is
        // replaced by the release identifier.
        if (!isPlainComponent(id)) {
            id = std::string(kReleaseBundleId);
        }
        return atPath(storeFolder() / (id + ".json"));
    }();
    return *store;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
    if (!isPlainComponent(name)) {
        return nullptr;
    }
    // A suite named like the identifier used by standard() resolves to the same path, and so to
    // the same store.
    return atPath(storeFolder() / (std::string(name) + ".json"));
}

std::shared_ptr<UserDefaults> UserDefaults::atPath(std::filesystem::path file) {
    // Makes different spellings share one registry key: in /tmp, "a/../b.json" and "b.json" both
    // become /tmp/b.json. This works on the text alone and does not resolve symbolic links.
    file = std::filesystem::absolute(file).lexically_normal();
    auto& r = registry();
    // Held across lookup and construction, so two threads asking for one path cannot each build a
    // store and overwrite the other's changes.
    std::lock_guard lock(r.mutex);
    if (auto existing = r.stores[file].lock()) {
        return existing;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<UserDefaults> store(new UserDefaults(file));
    r.stores[file] = store;
    return store;
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt));
}

std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    // Returns a copy made under the lock, so the caller's value is unaffected by a later set() on
    // another thread.
    return it->second;
}

namespace {
template <class T> std::optional<T> typed(const std::optional<DefaultsValue>& value) {
    if (value) {
        if (auto* v = value->getIf<T>()) {
            return *v;
        }
    }
    return std::nullopt;
}
} // namespace

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    return typed<bool>(object(key));
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
    return typed<std::int64_t>(object(key));
}

// Fetches the value once, so both kinds are tested against the same state. A stored 3 gives 3.0;
// integers beyond 2^53 may be rounded.
std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    auto value = object(key);
    if (auto i = typed<std::int64_t>(value)) {
        return static_cast<double>(*i);
    }
    return typed<double>(value);
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
    return typed<std::string>(object(key));
}

std::optional<Bytes> UserDefaults::dataValue(std::string_view key) const {
    return typed<Bytes>(object(key));
}

std::optional<DefaultsValue::Array> UserDefaults::arrayValue(std::string_view key) const {
    return typed<DefaultsValue::Array>(object(key));
}

std::optional<DefaultsValue::Dictionary> UserDefaults::dictionaryValue(std::string_view key) const {
    return typed<DefaultsValue::Dictionary>(object(key));
}

bool UserDefaults::set(std::string_view key, DefaultsValue value) {
    // Checked before anything changes: a bad key in the map would make dump() throw, and every
    // later write of this store would fail with it.
    if (!isValidUtf8(key) || !hasOnlyUtf8Keys(value)) {
        logError("[UserDefaults] Refused to store a value: a key is not valid UTF-8");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) {
            values_.emplace(std::string(key), std::move(value));
        } else {
            it->second = std::move(value);
        }
        // Set before the write because persistLocked() clears it only on success. A true result
        // therefore means the value was accepted, not that it reached the disk.
        dirty_ = true;
        persistLocked();
    }
    // Posted after mutex_ is released, so an observer called from here can read this store without
    // deadlock. It is posted even if the value is unchanged or the write failed.
    NotificationCenter::defaultCenter().post(kDidChangeNotification, nlohmann::json::object(), this);
    return true;
}

void UserDefaults::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        // An absent key causes neither a write nor a notification.
        if (it == values_.end()) {
            return;
        }
        values_.erase(it);
        dirty_ = true;
        persistLocked();
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, nlohmann::json::object(), this);
}

void UserDefaults::removeAll() {
    {
        std::lock_guard lock(mutex_);
        // Unlike remove(), this writes and notifies even when the store was already empty; the
        // file stays, holding {}.
        values_.clear();
        dirty_ = true;
        persistLocked();
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, nlohmann::json::object(), this);
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    if (dirty_) {
        persistLocked();
    }
    return !dirty_;
}

// The caller must hold mutex_. A failed write is logged rather than thrown, and since the whole
// map is written each time, one later success also saves all earlier unsaved changes.
void UserDefaults::persistLocked() {
    if (!file_) {
        dirty_ = false;
        return;
    }
    Json top = Json::object();
    for (const auto& [key, value] : values_) {
        // Top-level keys starting with '$' need no wrapper, because the constructor walks the top
        // object itself and never passes it to decode().
        top[key] = encode(value);
    }
    try {
        // Repeated at each write, so a folder deleted while the program runs is created again.
        std::filesystem::create_directories(file_->parent_path());
        // Strict: every text is UTF-8 by now, and nothing may be altered on its way to the file.
        writeFileAtomically(*file_, top.dump(2) + "\n");
        dirty_ = false;
    } catch (const std::exception& e) {
        logError(fmt::format("[UserDefaults] Cannot write {}: {}", file_->string(), describeError(e)));
    }
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    // The map's order is by byte value, so "B" comes before "a".
    for (const auto& [key, value] : values_) {
        keys.push_back(key);
    }
    return keys;
}

std::optional<std::filesystem::path> UserDefaults::filePath() const {
    // Needs no lock: file_ is set in the constructor and not changed afterwards.
    return file_;
}

} // namespace qv
