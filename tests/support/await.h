// Await (tests only): polls a condition every millisecond until it holds or the limit passes,
// for state that another thread changes and that offers no event to wait on. Returns whether
// the condition held; the limit is generous so a loaded machine never fails a sound test.
#pragma once

#include <chrono>
#include <thread>

namespace qm::test_support {

template <class Condition>
bool Await(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::test_support
