#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qv::test {

// Polls `condition` every few milliseconds until it holds or `limit` passes; returns whether it held. For
// test harnesses waiting on an outside service to come up, never for the behaviour under test.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& condition);

// Runs argv to completion with extra environment entries ("NAME=value") and returns its exit code, or -1 when
// it did not exit normally. argv[0] is looked up in /usr/bin when it is not absolute.
int runWithEnvironment(std::vector<std::string> environment, std::vector<std::string> argv);

// The ids of this process's threads now.
std::set<std::string> threadIds();

// The threads that were not there in `before`. A joined thread can stay listed for a moment after its join
// returns (the kernel wakes the joiner before it removes the thread), and a thread left to end on its own
// takes a moment more: this waits up to 5 s for such threads to leave the list.
std::set<std::string> newThreads(const std::set<std::string>& before);

// How many of this process's threads carry `name` now, as the system lists them.
int threadsNamed(const std::string& name);

} // namespace qv::test
