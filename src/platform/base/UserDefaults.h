#pragma once

#include "platform/base/Bytes.h"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// One stored preference value. The kinds are kept apart: a Boolean is never read as a number nor a number as
// a Boolean, and integers and doubles are distinct kinds (see the typed getters of UserDefaults for the one
// widening allowed).
class DefaultsValue {
public:
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;
    using Storage = std::variant<bool, std::int64_t, double, std::string, Bytes, Array, Dictionary>;

    DefaultsValue(bool v) : storage_(v) {}
    // Any integer type is stored as int64 (bool is not an integer here).
    template <std::integral I>
    requires(!std::same_as<I, bool>) DefaultsValue(I v) : storage_(static_cast<std::int64_t>(v)) {}
    DefaultsValue(double v) : storage_(v) {}
    DefaultsValue(std::string v) : storage_(std::move(v)) {}
    DefaultsValue(std::string_view v) : storage_(std::string(v)) {}
    DefaultsValue(const char* v) : storage_(std::string(v)) {}
    DefaultsValue(Bytes v) : storage_(std::move(v)) {}
    DefaultsValue(Array v) : storage_(std::move(v)) {}
    DefaultsValue(Dictionary v) : storage_(std::move(v)) {}

    const Storage& storage() const { return storage_; }

    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isDouble() const { return std::holds_alternative<double>(storage_); }
    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isData() const { return std::holds_alternative<Bytes>(storage_); }
    bool isArray() const { return std::holds_alternative<Array>(storage_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(storage_); }

    // The value when it is of exactly that kind, else null.
    template <class T> const T* getIf() const { return std::get_if<T>(&storage_); }

    friend bool operator==(const DefaultsValue& a, const DefaultsValue& b) {
        return a.storage_ == b.storage_;
    }

private:
    Storage storage_;
};

// The user-defaults store: a thread-safe map of typed preference values.
//
// standard() is kept in the JSON file "$XDG_CONFIG_HOME/Quorvia/<bundle id>.json" (XDG_CONFIG_HOME defaults
// to
// ~/.config; the bundle id is the main bundle's identifier, or the release identifier when it has none).
// Every set()/remove() rewrites the file atomically (writeFileAtomically: temporary file beside it, fsync,
// rename over the old file, fsync of the folder; mode 0600). A crash mid-write leaves the previous file
// intact (a stray temporary may remain; nothing reads it). A file that cannot be read or parsed at start-up
// (nesting deeper than json::kMaxDepth, or over 4 MiB, included) reads as empty and is moved aside, never
// deleted, to "<file>.unreadable" (or "<file>.unreadable-2", ... when taken), logged; an integer beyond the
// 64-bit range reads as the nearest double, logged once. The folder is created when missing.
//
// File form: one JSON object keyed by preference key. Booleans, integers, doubles (always written with a
// fraction or exponent), strings and arrays are plain JSON; data is {"$data": "<base64>"}; a string that is
// not valid UTF-8 is {"$string": "<base64 of its bytes>"}; a non-finite double is
// {"$double": "inf" | "-inf" | "nan"}; a dictionary is a plain object unless one of its keys begins with "$",
// then it is wrapped as {"$dict": {...}}; so every kind survives the file byte for byte. Entries that do not
// decode are skipped.
//
// Keys are opaque strings (they may contain user ids from a token): they are never used as paths.
class UserDefaults {
public:
    // Posted on the default notification centre after every set() and remove() of any store, with the store
    // as the object and no user info; observers read the values they follow again.
    static constexpr const char* kDidChangeNotification = "userDefaultsDidChange";

    // The standard store of the main bundle (created on first use, lives for the process).
    static UserDefaults& standard();
    // The store of a named suite, kept in "$XDG_CONFIG_HOME/Quorvia/<name>.json". The name must be a single
    // plain path component (letters, digits, '.', '-', '_', not starting with '.'); otherwise null.
    static std::shared_ptr<UserDefaults> suite(std::string_view name);
    // A store kept in the given file (tests, tools). One instance per file: asking again for a file whose
    // store is still alive returns that store (the same holds for suite()).
    static std::shared_ptr<UserDefaults> atPath(std::filesystem::path file);
    // A store kept only in memory.
    static std::shared_ptr<UserDefaults> inMemory();

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The stored value of any kind, or nullopt.
    std::optional<DefaultsValue> object(std::string_view key) const;

    // Typed reads: the value when the stored kind matches, else nullopt (absent or another kind).
    std::optional<bool> boolValue(std::string_view key) const;            // only a Boolean
    std::optional<std::int64_t> integerValue(std::string_view key) const; // only an integer
    std::optional<double>
    doubleValue(std::string_view key) const; // a double, or an integer widened to double
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<Bytes> dataValue(std::string_view key) const;
    std::optional<DefaultsValue::Array> arrayValue(std::string_view key) const;
    std::optional<DefaultsValue::Dictionary> dictionaryValue(std::string_view key) const;

    // Stores value under key and persists (file-backed stores). Persisting failures are kept for
    // synchronize() to retry and report; the in-memory value is set regardless. A key, or a dictionary key
    // inside value, that is not valid UTF-8 cannot be kept in the file: the call is refused (logged, nothing
    // changes) and returns false; true otherwise.
    bool set(std::string_view key, DefaultsValue value);
    // Removes key (no-op when absent) and persists.
    void remove(std::string_view key);
    // Removes every key (the whole preference domain of this store) and persists the empty store.
    void removeAll();
    // Writes pending changes if an earlier write failed; true when the file matches memory (always true in
    // memory).
    bool synchronize();

    // All keys, sorted.
    std::vector<std::string> keys() const;
    // The backing file, or nullopt for an in-memory store.
    std::optional<std::filesystem::path> filePath() const;

private:
    explicit UserDefaults(std::optional<std::filesystem::path> file);
    void persistLocked();

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
    bool dirty_ = false;
};

} // namespace qv
