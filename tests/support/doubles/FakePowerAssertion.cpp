/*
 * Keeps a log of calls and a list of live identifiers, both under one mutex. create() adds an
 * identifier to the list and release() removes it, while the log also keeps the attempts that
 * failed.
 */
#include "support/doubles/FakePowerAssertion.h"

#include <algorithm>
#include <cerrno>

namespace qv {

std::uint32_t FakePowerAssertion::create(const std::string& type, int level, const std::string& reason) {
    std::lock_guard lock(mutex_);
    // A failed create uses up no identifier: success, failure, success gives 1, 0, 2.
    const std::uint32_t id = failCreate_ ? 0 : nextId_++;
    calls_.push_back(Call{"create", id, type, level, reason});
    if (id != 0) {
        held_.push_back(id);
    }
    return id;
}

int FakePowerAssertion::release(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so releasing an unknown identifier, or the same one twice, is
    // recorded as well as answered with ENOENT.
    calls_.push_back(Call{"release", id, {}, 0, {}});
    auto it = std::find(held_.begin(), held_.end(), id);
    if (it == held_.end()) {
        return ENOENT;
    }
    held_.erase(it);
    return 0;
}

std::vector<FakePowerAssertion::Call> FakePowerAssertion::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::uint32_t> FakePowerAssertion::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void FakePowerAssertion::setFailCreate(bool fail) {
    std::lock_guard lock(mutex_);
    failCreate_ = fail;
}

} // namespace qv
