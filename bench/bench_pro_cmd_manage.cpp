// Cost per frame of the command frame parser (with its log lines), of the frame reader that
// finds frames in a client's reads, and of the reply builder.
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

// The frame reader over one full read of 1024 bytes, without the parser: built frames packed
// back to back (the last one split into the next read), or junk that starts no frame.
void run_reader(benchmark::State &state, const Bytes &read) {
  CMD_FRAME_READER_T reader{};
  int64_t blocks = 0;
  for (auto _ : state) {
    cmd_frame_reader_push(&reader, read.data(), static_cast<uint32_t>(read.size()));
    const uint8_t *block = nullptr;
    uint32_t len = 0;
    while (cmd_frame_reader_next(&reader, &block, &len) != CMD_BLOCK_NONE) ++blocks;
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read.size()));
  state.counters["blocks_per_read"] = benchmark::Counter(static_cast<double>(blocks) / state.iterations());
}

void BM_ReaderFramesRead(benchmark::State &state) {
  uint8_t frame_bytes[CMD_FRAME_MAX_LEN];
  const uint8_t model = AI_MODEL_QR;
  int32_t len = pack_cmd_msg(frame_bytes, sizeof frame_bytes, CMD_CONFIG_MSG, model, &model, 1);
  Bytes read;
  while (read.size() < CMD_FRAME_READ_MAX) read.insert(read.end(), frame_bytes, frame_bytes + len);
  read.resize(CMD_FRAME_READ_MAX);
  run_reader(state, read);
}
void BM_ReaderJunkRead(benchmark::State &state) { run_reader(state, Bytes(CMD_FRAME_READ_MAX, 0)); }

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
BENCHMARK(BM_ReaderFramesRead);
BENCHMARK(BM_ReaderJunkRead);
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
