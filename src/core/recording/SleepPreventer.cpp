#include "core/recording/SleepPreventer.h"

#include <string>

namespace qv {

SleepPreventer::SleepPreventer(PowerAssertion& powerAssertion) : powerAssertion_(powerAssertion) {}

void SleepPreventer::preventSleep() {
    // A second call must not leave an assertion behind that nothing can release.
    allowSleep();
    assertionID_ = powerAssertion_.create(PowerAssertion::kNoDisplaySleepType, PowerAssertion::kLevelOn,
                                          std::string(kReason));
}

int SleepPreventer::allowSleep() {
    if (assertionID_ == 0) {
        return 0;
    }
    const int result = powerAssertion_.release(assertionID_);
    assertionID_ = 0;
    return result;
}

} // namespace qv
