// The service binary of an unpacked Debian package, named in MIC_PACKAGED_SERVICE by
// scripts/test-packages.sh: it runs from where the package put it and streams the simulated
// array to a client. Not a ctest test: it needs a package built and unpacked first.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "stream_check.h"

namespace {

constexpr size_t PERIOD_BYTES = 64 * 24;
constexpr size_t PERIODS = 8;

TEST(PackagedService, StreamsTheSimulatedArrayToAClient) {
  const char *binary = std::getenv("MIC_PACKAGED_SERVICE");
  ASSERT_TRUE(binary && *binary) << "MIC_PACKAGED_SERVICE names no binary";
  ASSERT_TRUE(mic_test::no_private_network_reason.empty()) << mic_test::no_private_network_reason;

  mic_test::ServiceOptions options;
  options.binary = binary;
  options.env = {mic_test::simarray_env()};
  mic_test::Service service(options);
  ASSERT_TRUE(service.wait_out("cccccccccc\r\n")) << service.out() << service.err();

  // The process is the packaged file, not the build's own binary.
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(service.pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  char wanted[PATH_MAX] = {};
  ASSERT_NE(realpath(binary, wanted), nullptr);
  EXPECT_STREQ(exe, wanted);

  int client = mic_test::connect_loopback(30000);
  ASSERT_GE(client, 0);
  std::string bytes = mic_test::receive_bytes(client, PERIODS * PERIOD_BYTES, 20000);
  close(client);
  ASSERT_EQ(bytes.size(), PERIODS * PERIOD_BYTES) << service.out() << service.err();
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::decode_frames(bytes, numbers));
  EXPECT_TRUE(mic_test::contiguous_from(numbers, 0));
}

}  // namespace
