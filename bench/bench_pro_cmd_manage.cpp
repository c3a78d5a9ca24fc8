// Cost per frame of the command frame parser (with its log lines) and of the reply builder.
// Standard output is line-buffered as in the service and sent to /dev/null while a benchmark
// runs, so the parser figures include formatting and one write(2) per log line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "pro_cmd_manage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Points stdout at /dev/null for one benchmark run; the figures between runs stay visible.
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

Bytes frame(uint8_t cmd, uint8_t sub, const Bytes &data) {
  Bytes out = {0x7E, 0x7E, 0x00, cmd, sub, static_cast<uint8_t>(data.size())};
  for (uint8_t b : data) out.push_back(b);
  while (out.size() + 2 < 11) out.push_back(0);
  out.push_back(0xEE);
  out.push_back(0xEE);
  return out;
}

void run_unpack(benchmark::State &state, const Bytes &block) {
  QuietStdout quiet;
  for (auto _ : state)
    benchmark::DoNotOptimize(unpack_cmd_msg(block.data(), static_cast<uint32_t>(block.size())));
  state.SetItemsProcessed(state.iterations());
}

void BM_UnpackDataRequest(benchmark::State &state) {
  run_unpack(state, frame(CMD_REQUEST_MSG, 0, {}));
}
void BM_UnpackConfigModel(benchmark::State &state) {
  run_unpack(state, frame(CMD_CONFIG_MSG, AI_MODEL_QR, {AI_MODEL_QR}));
}
void BM_UnpackDownloadPath(benchmark::State &state) {
  const char path[] = "/mnt/sdcard/models/download/face.bin";
  run_unpack(state, frame(CMD_PARAM_MSG, 5, Bytes(path, path + sizeof path - 1)));
}
void BM_UnpackHeadTailError(benchmark::State &state) {
  Bytes block = frame(CMD_REQUEST_MSG, 0, {});
  block[0] = 0x00;
  run_unpack(state, block);
}
// A well-formed frame with an unknown command prints nothing: the parse cost alone.
void BM_UnpackUnknownCommand(benchmark::State &state) {
  run_unpack(state, frame(0x55, 0, {}));
}

void BM_PackShortReply(benchmark::State &state) {
  uint8_t buf[14];
  uint8_t error_msg = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pack_msg_send_manage(buf, CMD_CONFIG_MSG, error_msg, nullptr, 0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PackRequestReply(benchmark::State &state) {
  const auto len = static_cast<uint16_t>(state.range(0));
  Bytes payload(len, 0x5A);
  Bytes buf(len + 13);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pack_msg_send_manage(buf.data(), CMD_REQUEST_MSG, 0, payload.data(), len));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (len + 13));
}

}  // namespace

BENCHMARK(BM_UnpackDataRequest);
BENCHMARK(BM_UnpackConfigModel);
BENCHMARK(BM_UnpackDownloadPath);
BENCHMARK(BM_UnpackHeadTailError);
BENCHMARK(BM_UnpackUnknownCommand);
BENCHMARK(BM_PackShortReply);
BENCHMARK(BM_PackRequestReply)->Arg(16)->Arg(256)->Arg(1024);

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
