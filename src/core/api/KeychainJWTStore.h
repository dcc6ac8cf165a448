#pragma once

// Where the session token lives: one generic-password item of the user's secret store, and a process-wide
// in-memory copy in front of it.

#include "platform/security/SecretStore.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// Read, save and delete of the one session-token item. Calls are synchronous and throw
/// APIServiceKeychainError.
class JWTStore {
public:
    virtual ~JWTStore() = default;
    /// The item's text; itemNotFound when there is none.
    virtual std::string read() = 0;
    /// Updates the item when it exists, adds it otherwise.
    virtual void save(const std::string& data) = 0;
    /// Deletes the item; deleting a missing item succeeds.
    virtual void deleteItem() = 0;
};

/// The session token as one item of a SecretStore (the desktop's Secret Service in the program, the
/// in-memory store in unit tests), addressed by `service` and `identifier` (the account). The item holds the
/// token's UTF-8 bytes and nothing else. There is deliberately no other backing: without a usable secret
/// store every call fails, and the token is never written to a plain file.
///
/// Status mapping: 0 success, -25300 itemNotFound, -25299 duplicateItem, anything else
/// unexpectedStatus(status). Data that is not valid UTF-8 reads as unexpectedStatus(kSecretDecodeFailed).
class KeychainJWTStore final : public JWTStore {
public:
    /// The service of the program's item.
    static constexpr std::string_view kService = "build.tarsel.quorvia.auth";

    /// `store` must outlive this object.
    KeychainJWTStore(SecretStore& store, std::string service, std::string identifier);

    /// The account of the program's item: the main bundle's identifier in lower case, or
    /// "build.tarsel.quorvia" when the bundle has none, so release and development builds keep separate
    /// tokens.
    static std::string defaultIdentifier();

    const std::string& service() const noexcept { return service_; }
    const std::string& identifier() const noexcept { return identifier_; }

    std::string read() override;
    /// Replaces the data of the existing item; itemNotFound when there is none.
    void update(const std::string& data);
    /// Creates the item; duplicateItem when it exists.
    void add(const std::string& data);
    /// read, then update when the read succeeded; add when the read or the update found no item. Any other
    /// failure of the read or the update is thrown without trying to add.
    void save(const std::string& data) override;
    void deleteItem() override;

private:
    SecretStore& store_;
    std::string service_;
    std::string identifier_;
};

/// The process-wide copy of the session token in front of its store.
///
/// Every operation runs entirely under one lock, the store call included, so it is safe from any thread.
/// While the cache is loaded its value is the truth (a cached absence included) and the store is not read.
/// A failed store call leaves the cache as it was, so a later call tries the store again.
class TokenCache {
public:
    explicit TokenCache(std::shared_ptr<JWTStore> store);

    /// The cached value when loaded; otherwise the store's, which is then cached. Throws the store's error
    /// (itemNotFound on every read while no item exists and nothing was stored or deleted in this process).
    std::optional<std::string> readToken();
    /// Saves the token in the store, then caches it.
    void storeToken(const std::string& token);
    /// Deletes the item, then caches the absence of a token.
    void deleteJWToken();
    /// Caches the absence of a token without touching the store (a sign-out whose deletion failed).
    void forgetToken();

    /// The cache the program uses: created on first use over a KeychainJWTStore on SecretStore::system(),
    /// service kService and account defaultIdentifier().
    static std::shared_ptr<TokenCache> shared();
    /// Has SecretStore::system() start reading the item shared() reads, as the main bundle names it now: at
    /// launch, so that the first read, which decides what the first window shows, finds it read. A read of
    /// another item (the bundle changed since) is not answered by it.
    static void readSharedTokenAhead();
    /// Replaces the shared cache (tests); null returns to the default on next use. Returns the previous one.
    static std::shared_ptr<TokenCache> setShared(std::shared_ptr<TokenCache> cache);

private:
    std::mutex mutex_;
    std::shared_ptr<JWTStore> store_;
    bool loaded_ = false;
    std::optional<std::string> token_;
};

} // namespace qv
