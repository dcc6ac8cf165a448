#pragma once

// Reading and writing one field of an actor from outside it: the access runs on the actor's executor.

#include "platform/async/Executor.h"
#include "platform/async/Hop.h"
#include "platform/async/Task.h"

#include <utility>

namespace qv {

/// A copy of `field`, taken on `executor`. The field's owner must outlive the task (as it must for any
/// member task of it).
template <class T> Task<T> readOn(Executor& executor, const T& field) {
    co_await hop(executor);
    co_return field;
}

/// Sets `field` to `value` on `executor`. The field's owner must outlive the task.
template <class T> Task<void> writeOn(Executor& executor, T& field, T value) {
    co_await hop(executor);
    field = std::move(value);
}

} // namespace qv
