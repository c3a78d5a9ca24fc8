// The programs of an unpacked Debian package, named in MIC_PACKAGED_SERVICE and
// MIC_PACKAGED_CLIENT by scripts/test-packages.sh: they run from where the package put them,
// and the service streams the simulated array to a client. Not a ctest test: it needs a
// package built and unpacked first.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "stream_check.h"

namespace {

constexpr size_t FRAME_BYTES = 12 * 2;
constexpr size_t PERIOD_BYTES = 64 * FRAME_BYTES;

// The packaged file that the variable names, or "" (the test then fails saying why).
std::string packaged(const char *variable) {
  const char *path = std::getenv(variable);
  return path ? path : "";
}

// The packaged service, started and listening on its own loopback.
class PackagedService : public testing::Test {
 protected:
  void SetUp() override {
    std::string binary = packaged("MIC_PACKAGED_SERVICE");
    ASSERT_FALSE(binary.empty()) << "MIC_PACKAGED_SERVICE names no binary";
    ASSERT_TRUE(mic_test::no_private_network_reason.empty()) << mic_test::no_private_network_reason;
    mic_test::ServiceOptions options = mic_test::on_simulated_array();
    options.binary = binary;
    service = std::make_unique<mic_test::Service>(options);
    ASSERT_TRUE(service->wait_ready()) << service->out() << service->err();

    // The process is the packaged file, not the build's own binary.
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(service->pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    char wanted[PATH_MAX] = {};
    ASSERT_NE(realpath(binary.c_str(), wanted), nullptr);
    EXPECT_STREQ(exe, wanted);
  }

  // Whole frames of the array's formula, numbered from 0 without a gap.
  static void expect_stream_from_the_start(const std::string &bytes) {
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(mic_test::decode_frames(bytes, numbers));
    EXPECT_TRUE(mic_test::contiguous_from(numbers, 0));
  }

  std::unique_ptr<mic_test::Service> service;
};

TEST_F(PackagedService, StreamsTheSimulatedArrayToAClient) {
  int client = mic_test::connect_loopback(30000);
  ASSERT_GE(client, 0);
  std::string bytes = mic_test::receive_bytes(client, 8 * PERIOD_BYTES, 20000);
  close(client);
  ASSERT_EQ(bytes.size(), 8 * PERIOD_BYTES) << service->out() << service->err();
  expect_stream_from_the_start(bytes);
}

TEST_F(PackagedService, PackagedClientRecordsTheStream) {
  std::string binary = packaged("MIC_PACKAGED_CLIENT");
  ASSERT_FALSE(binary.empty()) << "MIC_PACKAGED_CLIENT names no binary";
  mic_test::ServiceOptions options;
  options.binary = binary;
  options.shell_prelude = "exec \"$1\" 127.0.0.1 --seconds 0.5 --raw out.raw --quiet";
  mic_test::Service client(options);
  int status = client.wait_exit(20000);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << client.err();
  std::ifstream file(client.file("out.raw"), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), 8000 * FRAME_BYTES) << client.err();
  expect_stream_from_the_start(bytes);
}

}  // namespace
