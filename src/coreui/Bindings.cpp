/*
 * Stores a value and signals it: setError() on each call, setValue() just for a different value.
 */
#include "coreui/Bindings.h"

namespace qv {

void ErrorState::setError(std::exception_ptr error) {
    error_ = std::move(error);
    emit changed();
}

void BoolBinding::setValue(bool value) {
    if (value == value_) {
        return;
    }
    value_ = value;
    emit changed(value);
}

} // namespace qv
