/*
 * Keeps the process-wide provider in one locked slot that starts with, and falls back to, a
 * provider reporting nobody signed in, so callers need no null check.
 */
#include "core/foundation/UserInfoProvider.h"

#include "platform/base/Locked.h"

namespace qv {
namespace {

class SignedOutProvider final : public UserInfoProvider {
public:
    UserInfo userInfo() const override { return {}; }
};

Locked<std::shared_ptr<const UserInfoProvider>>& slot() {
    // Allocated once and not deleted, so the slot outlives other statics destroyed at exit.
    static auto* instance =
        new Locked<std::shared_ptr<const UserInfoProvider>>(std::make_shared<const SignedOutProvider>());
    return *instance;
}

} // namespace

std::shared_ptr<const UserInfoProvider> UserInfoProvider::shared() {
    return slot().get();
}

std::shared_ptr<const UserInfoProvider>
UserInfoProvider::setShared(std::shared_ptr<const UserInfoProvider> provider) {
    if (!provider)
        provider = std::make_shared<const SignedOutProvider>();
    return slot().exchange(std::move(provider));
}

} // namespace qv
