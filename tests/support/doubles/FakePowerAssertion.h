#pragma once

#include "platform/desktop/PowerAssertion.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

/// A power manager that records every call: identifiers count up from 1; `failCreate` makes create() take
/// nothing (0).
class FakePowerAssertion : public PowerAssertion {
public:
    struct Call {
        std::string operation; // "create" or "release"
        std::uint32_t id = 0;  // the identifier returned or released
        std::string type;
        int level = 0;
        std::string reason;
        friend bool operator==(const Call&, const Call&) = default;
    };

    std::uint32_t create(const std::string& type, int level, const std::string& reason) override;
    int release(std::uint32_t id) override;

    std::vector<Call> calls() const;
    /// Identifiers created and not yet released.
    std::vector<std::uint32_t> held() const;
    void setFailCreate(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::uint32_t> held_;
    std::uint32_t nextId_ = 1;
    bool failCreate_ = false;
};

} // namespace qv
