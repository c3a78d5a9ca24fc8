// The service on the simulated array as a test fixture, and its clients read together.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"

namespace mic_test {

// A test of the service on a variant of the simulated array: skipped without a private network;
// start() runs the service in a fresh directory and waits until it takes connections.
class ServiceOnArray : public testing::Test {
 protected:
  void SetUp() override;
  // Starts the service on `variant` with options (their environment gets the variant's); a
  // failure names what the service printed.
  testing::AssertionResult start(const std::string &variant = "normal", ServiceOptions options = {});
  std::optional<Service> service;
};

// Loopback clients of the service, read together in one poll loop; their connections close
// with the object.
struct Clients {
  std::vector<int> fds;  // -1 once closed after the client task has gone
  std::vector<std::string> received;
  Clients() = default;
  Clients(const Clients &) = delete;
  Clients &operator=(const Clients &) = delete;
  ~Clients();
  void adopt(int fd);
  // Connects one more client to the listener (its fd, -1 when it cannot).
  int connect_one();
  // Connects count clients at once; false when one could not connect.
  bool connect(size_t count);
  // n clients, each connecting once the one before has its client task (slots in turn).
  bool connect_in_turn(Service &service, int n);
  // Reads every stream for ms; a client whose task has gone after an orderly leave is closed.
  void pump(int ms);
  // Reads every stream while it waits for the service's log to hold needle `times` times: a
  // client left unread for long on a busy machine loses whole periods.
  bool pump_until(Service &service, const std::string &needle, int times = 1, int timeout_ms = 10000);
  // Closing with unread audio would reset the connection: leave by ending the writing side,
  // and close once the client task has gone.
  void leave(size_t i);
};

}  // namespace mic_test
