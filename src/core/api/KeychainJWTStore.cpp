/*
 * Keeps the session token in the system's secret store behind an in-memory cache. KeychainJWTStore
 * turns store statuses into APIServiceKeychainError, and TokenCache answers from memory once a
 * read or write has succeeded. Changes reach the store before the cached copy, all under one
 * mutex, so a failed write leaves the cache as it was.
 */
#include "core/api/KeychainJWTStore.h"

#include "core/api/APIServiceErrors.h"
#include "core/api/APIServiceSupport.h"
#include "platform/base/Bundle.h"
#include "platform/base/Locked.h"

namespace qv {
namespace {

// Call only after ruling out success, which would otherwise be thrown as unexpectedStatus.
[[noreturn]] void throwStatus(SecretStatus status) {
    if (status == kSecretItemNotFound) {
        throw APIServiceKeychainError::itemNotFound();
    }
    if (status == kSecretDuplicateItem) {
        throw APIServiceKeychainError::duplicateItem();
    }
    throw APIServiceKeychainError::unexpectedStatus(status);
}

Locked<std::shared_ptr<TokenCache>>& sharedSlot() {
    static auto* slot = new Locked<std::shared_ptr<TokenCache>>();
    return *slot;
}

} // namespace

KeychainJWTStore::KeychainJWTStore(SecretStore& store, std::string service, std::string identifier)
    : store_(store), service_(std::move(service)), identifier_(std::move(identifier)) {}

// Lowercased so that bundle identifiers differing only in case name the same item.
std::string KeychainJWTStore::defaultIdentifier() {
    auto identifier = Bundle::main()->bundleIdentifier();
    return identifier ? asciiLowercased(*identifier) : std::string(kReleaseBundleId);
}

std::string KeychainJWTStore::read() {
    auto result = store_.read(service_, identifier_);
    if (result.status != kSecretSuccess) {
        throwStatus(result.status);
    }
    // The item is only ever written by save(): anything that is not text was put there by someone else.
    if (!result.data || !api_detail::isValidUtf8(*result.data)) {
        throw APIServiceKeychainError::unexpectedStatus(kSecretDecodeFailed);
    }
    return std::move(*result.data);
}

void KeychainJWTStore::update(const std::string& data) {
    auto status = store_.update(service_, identifier_, data);
    if (status != kSecretSuccess) {
        throwStatus(status);
    }
}

void KeychainJWTStore::add(const std::string& data) {
    auto status = store_.add(service_, identifier_, data);
    if (status != kSecretSuccess) {
        throwStatus(status);
    }
}

// The read only decides between update and add. An itemNotFound from update, when the item
// vanishes in between, also ends in add; any other error leaves through the rethrow without
// adding.
void KeychainJWTStore::save(const std::string& data) {
    try {
        read();
        update(data);
    } catch (const APIServiceKeychainError& error) {
        if (error.kind() != APIServiceKeychainError::Kind::itemNotFound) {
            throw;
        }
        add(data);
    }
}

void KeychainJWTStore::deleteItem() {
    auto status = store_.remove(service_, identifier_);
    // An item that is already gone counts as deleted, so the call can be repeated.
    if (status != kSecretSuccess && status != kSecretItemNotFound) {
        throwStatus(status);
    }
}

TokenCache::TokenCache(std::shared_ptr<JWTStore> store) : store_(std::move(store)) {}

// loaded_ tells "known to have no token" from "not read yet". A store read that throws,
// itemNotFound included, leaves it false, so the next call asks the store again. The lock is held
// during the read, so concurrent callers wait for its result.
std::optional<std::string> TokenCache::readToken() {
    std::lock_guard lock(mutex_);
    if (loaded_) {
        return token_;
    }
    std::string token = store_->read();
    token_ = token;
    loaded_ = true;
    return token;
}

void TokenCache::storeToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    store_->save(token);
    token_ = token;
    loaded_ = true;
}

void TokenCache::deleteJWToken() {
    std::lock_guard lock(mutex_);
    store_->deleteItem();
    token_.reset();
    loaded_ = true;
}

// Leaves the stored item alone. Setting loaded_ makes later reads return nullopt instead of
// fetching that item again, until storeToken supplies a new token.
void TokenCache::forgetToken() {
    std::lock_guard lock(mutex_);
    token_.reset();
    loaded_ = true;
}

// Created under the slot's lock, so simultaneous first callers get the same cache.
std::shared_ptr<TokenCache> TokenCache::shared() {
    return sharedSlot().withLock([](std::shared_ptr<TokenCache>& cache) {
        if (!cache) {
            cache = std::make_shared<TokenCache>(std::make_shared<KeychainJWTStore>(
                SecretStore::system(), std::string(KeychainJWTStore::kService),
                KeychainJWTStore::defaultIdentifier()));
        }
        return cache;
    });
}

// Must name the same service and identifier as shared(), or the item read ahead is not the one the
// cache asks for.
void TokenCache::readSharedTokenAhead() {
    SecretStore::system().readAhead(std::string(KeychainJWTStore::kService),
                                    KeychainJWTStore::defaultIdentifier());
}

// Callers that already hold the former cache keep using it; passing null makes the next shared()
// build the default one.
std::shared_ptr<TokenCache> TokenCache::setShared(std::shared_ptr<TokenCache> cache) {
    return sharedSlot().exchange(std::move(cache));
}

} // namespace qv
