#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

/// What the stored session token says about the signed-in user. `userId` is the token's text claim "userId";
/// it is absent when no token is stored, the token does not decode, or the claim is missing or not text.
struct UserInfo {
    std::optional<std::string> image;
    std::optional<std::string> email;
    std::optional<std::string> userId;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

/// The source of the signed-in user's information (the backend client serves it from its keychain token
/// cache).
///
/// The per-user preferences ask `UserInfoProvider::shared()` at every call, so a sign-in or sign-out takes
/// effect at once. Until the backend client installs itself the shared provider reports nobody signed in.
class UserInfoProvider {
public:
    virtual ~UserInfoProvider() = default;
    /// Never throws: any failure to read or decode the token gives a record without `userId`.
    virtual UserInfo userInfo() const = 0;

    /// The process-wide provider (never null).
    static std::shared_ptr<const UserInfoProvider> shared();
    /// Installs `provider` (null: nobody signed in) and returns the previous one.
    static std::shared_ptr<const UserInfoProvider>
    setShared(std::shared_ptr<const UserInfoProvider> provider);
};

/// Test double: serves whatever user it was last given; thread-safe.
class FakeUserInfoProvider final : public UserInfoProvider {
public:
    FakeUserInfoProvider() = default;
    explicit FakeUserInfoProvider(UserInfo info) : info_(std::move(info)) {}

    UserInfo userInfo() const override {
        std::lock_guard lock(mutex_);
        return info_;
    }
    /// Signs `userId` in (nullopt signs out).
    void setUserId(std::optional<std::string> userId) {
        std::lock_guard lock(mutex_);
        info_.userId = std::move(userId);
    }
    void setUserInfo(UserInfo info) {
        std::lock_guard lock(mutex_);
        info_ = std::move(info);
    }

private:
    mutable std::mutex mutex_;
    UserInfo info_;
};

/// Installs a provider for the lifetime of this object, then restores the previous one.
class ScopedUserInfoProvider {
public:
    explicit ScopedUserInfoProvider(std::shared_ptr<const UserInfoProvider> provider)
        : previous_(UserInfoProvider::setShared(std::move(provider))) {}
    ~ScopedUserInfoProvider() { UserInfoProvider::setShared(std::move(previous_)); }
    ScopedUserInfoProvider(const ScopedUserInfoProvider&) = delete;
    ScopedUserInfoProvider& operator=(const ScopedUserInfoProvider&) = delete;

private:
    std::shared_ptr<const UserInfoProvider> previous_;
};

} // namespace qv
