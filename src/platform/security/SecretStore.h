#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

/// Status codes of secret-store calls. The values are those the token store's callers already speak:
/// 0 success, -25300 item not found, -25299 duplicate item; anything else is an unexpected failure.
using SecretStatus = std::int32_t;
inline constexpr SecretStatus kSecretSuccess = 0;
inline constexpr SecretStatus kSecretItemNotFound = -25300;
inline constexpr SecretStatus kSecretDuplicateItem = -25299;
/// The secret service could not be reached or refused the call (no session bus, locked keyring, ...).
inline constexpr SecretStatus kSecretNotAvailable = -25291;
/// The item is in a locked keyring and the secret service refused to change it.
inline constexpr SecretStatus kSecretLocked = -25308;

/// A store of generic-password items, each addressed by (service, account) and holding opaque bytes.
/// Calls are synchronous and thread-safe; they never fall back to a plain file.
class SecretStore {
public:
    struct ReadResult {
        SecretStatus status = kSecretItemNotFound;
        std::optional<std::string> data; ///< set only when status is success
    };

    virtual ~SecretStore() = default;

    /// The item's data, or kSecretItemNotFound.
    virtual ReadResult read(const std::string& service, const std::string& account) = 0;
    /// Replaces the data of an existing item; kSecretItemNotFound when there is none.
    virtual SecretStatus update(const std::string& service, const std::string& account,
                                const std::string& data) = 0;
    /// Creates the item; kSecretDuplicateItem when it already exists.
    virtual SecretStatus add(const std::string& service, const std::string& account,
                             const std::string& data) = 0;
    /// Deletes the item; kSecretItemNotFound when there was none, kSecretLocked when its keyring is locked.
    virtual SecretStatus remove(const std::string& service, const std::string& account) = 0;
    /// Starts reading the item now, for a read the program is sure to make soon (its session token at
    /// launch): that read then takes this answer instead of waiting for its own. Stores whose reads are
    /// quick ignore it.
    virtual void readAhead(const std::string& service, const std::string& account) {
        (void)service;
        (void)account;
    }

    /// The process-wide store: the desktop's Secret Service (libsecret, default collection).
    static SecretStore& system();
};

/// The Secret Service over libsecret. Items carry the attributes "service" and "account" and live in the
/// default collection (the login keyring). Reads of unlocked items go over the session bus without it
/// (lookUpUnlockedSecret); everything else goes through libsecret.
class LibsecretStore final : public SecretStore {
public:
    ReadResult read(const std::string& service, const std::string& account) override;
    SecretStatus update(const std::string& service, const std::string& account,
                        const std::string& data) override;
    SecretStatus add(const std::string& service, const std::string& account,
                     const std::string& data) override;
    SecretStatus remove(const std::string& service, const std::string& account) override;
    /// Reads the item on a thread of its own. The next read() of the same item takes that answer; a change of
    /// any item before it discards the answer, so a read never sees an item older than the last change.
    void readAhead(const std::string& service, const std::string& account) override;

private:
    SecretStatus removeLocked(const std::string& service, const std::string& account);
    // Waits for and drops a read ahead; called with mutex_ held before any change.
    void discardReadAhead();

    struct ReadAhead {
        std::string service;
        std::string account;
        std::future<ReadResult> answer;
    };

    // Serialises read-then-write sequences (add, update) against each other within the process.
    std::mutex mutex_;
    std::optional<ReadAhead> readAhead_;
};

/// An in-memory store for unit tests, with an injectable failure status for every call.
class InMemorySecretStore final : public SecretStore {
public:
    ReadResult read(const std::string& service, const std::string& account) override;
    SecretStatus update(const std::string& service, const std::string& account,
                        const std::string& data) override;
    SecretStatus add(const std::string& service, const std::string& account,
                     const std::string& data) override;
    SecretStatus remove(const std::string& service, const std::string& account) override;

    /// When set, every call returns this status without touching the items.
    void failWith(std::optional<SecretStatus> status);
    /// Number of calls made so far (reads and writes), to tell whether a cache hit reached the store.
    int callCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<SecretStatus> failure_;
    int calls_ = 0;
};

} // namespace qv
