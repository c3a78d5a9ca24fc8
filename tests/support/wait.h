// Waiting in tests: a condition polled with a generous deadline, for what no descriptor or
// condition variable can announce (another process's state, a file that grows).
#pragma once

#include <chrono>
#include <thread>

namespace mic_test {

// Polls pred every few milliseconds until it holds or deadline (20 s unless given) has passed;
// whether it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace mic_test
