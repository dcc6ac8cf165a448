#pragma once

#include "platform/base/Json.h"
#include "platform/base/UserDefaults.h"

#include <concepts>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv {

namespace detail {

/// The standard store as a shared handle that owns nothing (the standard store lives for the process).
inline std::shared_ptr<UserDefaults> standardDefaults() {
    return std::shared_ptr<UserDefaults>(std::shared_ptr<void>{}, &UserDefaults::standard());
}

inline std::shared_ptr<UserDefaults> defaultsFor(const std::optional<std::string>& suiteName) {
    if (!suiteName)
        return standardDefaults();
    auto store = UserDefaults::suite(*suiteName);
    if (!store)
        throw std::invalid_argument("UserDefaults cannot open the suite \"" + *suiteName + "\"");
    return store;
}

/// The value of type U decoded from the data under `key`; nothing when absent, not data, or not decodable.
template <class U> std::optional<U> decodeDefaultsJson(const UserDefaults& store, const std::string& key) {
    auto data = store.dataValue(key);
    if (!data)
        return std::nullopt;
    try {
        return json::as<U>(json::parse(toString(*data)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// The compact JSON text of `value` as bytes; nothing when it does not encode.
template <class U> std::optional<Bytes> encodeJsonBytes(const U& value) {
    try {
        return toBytes(json::dump(Json(value)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Stores the JSON bytes of `value` under `key`; false (nothing stored) when it does not encode.
template <class U> bool encodeDefaultsJson(UserDefaults& store, const std::string& key, const U& value) {
    auto data = encodeJsonBytes(value);
    if (!data)
        return false;
    store.set(key, DefaultsValue(std::move(*data)));
    return true;
}

/// What both kinds of backed preference hold: the key, its default and the store.
template <class T> class DefaultsKey {
public:
    /// The standard store, or the store of the named suite (which must be a name the store accepts; throws
    /// std::invalid_argument otherwise).
    DefaultsKey(std::string key, T defaultValue, std::optional<std::string> suiteName = std::nullopt)
        : key_(std::move(key)), defaultValue_(std::move(defaultValue)), store_(defaultsFor(suiteName)) {}
    /// An explicit store (tests use UserDefaults::inMemory()).
    DefaultsKey(std::string key, T defaultValue, std::shared_ptr<UserDefaults> store)
        : key_(std::move(key)), defaultValue_(std::move(defaultValue)), store_(std::move(store)) {}

    const std::string& key() const { return key_; }
    const T& defaultValue() const { return defaultValue_; }
    UserDefaults& store() const { return *store_; }
    void remove() { store_->remove(key_); }

protected:
    std::string key_;
    T defaultValue_;
    std::shared_ptr<UserDefaults> store_;
};

} // namespace detail

/// The value kinds a UserDefaultsBacked can hold: the store's own kinds.
template <class T>
concept PropertyListValue = std::same_as<T, bool> || std::same_as<T, std::int64_t> ||
    std::same_as<T, double> || std::same_as<T, std::string> || std::same_as<T, Bytes> ||
    std::same_as<T, DefaultsValue::Array> || std::same_as<T, DefaultsValue::Dictionary>;

/// One preference key holding a property-list value, with a default.
///
/// A read gives the stored value when there is one of the value's kind (a Boolean is never read as a number
/// or the reverse; a double also reads a stored integer), else `defaultValue`. A write stores the value and
/// synchronises the store. Thread-safe as the store is.
template <PropertyListValue T> class UserDefaultsBacked : public detail::DefaultsKey<T> {
public:
    using detail::DefaultsKey<T>::DefaultsKey;

    T wrappedValue() const {
        std::optional<T> value;
        if constexpr (std::same_as<T, bool>)
            value = store_->boolValue(key_);
        else if constexpr (std::same_as<T, std::int64_t>)
            value = store_->integerValue(key_);
        else if constexpr (std::same_as<T, double>)
            value = store_->doubleValue(key_);
        else if constexpr (std::same_as<T, std::string>)
            value = store_->stringValue(key_);
        else if constexpr (std::same_as<T, Bytes>)
            value = store_->dataValue(key_);
        else if constexpr (std::same_as<T, DefaultsValue::Array>)
            value = store_->arrayValue(key_);
        else
            value = store_->dictionaryValue(key_);
        return value ? std::move(*value) : defaultValue_;
    }

    void setWrappedValue(T value) {
        store_->set(key_, DefaultsValue(std::move(value)));
        store_->synchronize();
    }

private:
    using detail::DefaultsKey<T>::key_;
    using detail::DefaultsKey<T>::defaultValue_;
    using detail::DefaultsKey<T>::store_;
};

/// One preference key holding a value with JSON coding (nlohmann to_json/from_json), stored as the JSON
/// text's bytes (data).
///
/// A read decodes the stored data strictly; no data, or data that no longer decodes (say after the value type
/// changed), reads as `defaultValue` and the stored data stays until the next write. A write encodes the
/// value compactly, stores the bytes and synchronises; a value that does not encode stores nothing. Nothing
/// is reported.
template <class T> class CodableUserDefaultsBacked : public detail::DefaultsKey<T> {
public:
    using detail::DefaultsKey<T>::DefaultsKey;

    T wrappedValue() const { return detail::decodeDefaultsJson<T>(*store_, key_).value_or(defaultValue_); }

    void setWrappedValue(const T& value) {
        if (detail::encodeDefaultsJson(*store_, key_, value))
            store_->synchronize();
    }

private:
    using detail::DefaultsKey<T>::key_;
    using detail::DefaultsKey<T>::defaultValue_;
    using detail::DefaultsKey<T>::store_;
};

} // namespace qv
