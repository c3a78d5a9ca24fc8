// libFuzzer target for the wake-up frame parser: any byte stream must be taken without writing
// past the frame buffer, and the flags can only ever be raised to 1.
//
// The first input byte picks the mode. Even: the rest is a raw serial stream. Odd: the rest is
// the payload of one type-4 frame that gets a correct header and checksum here, so mutations
// reach the JSON record instead of dying at the checksum.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "com_test.h"
#include "record.h"
#include "quiet_stdout.h"

namespace {

void feed(const uint8_t *data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (deal_with(data[i]) != 0) abort();
}

// Zero bytes finish whatever frame a previous input left pending (at most 1023 bytes more) and
// are then dropped, so each input starts from a parser waiting for its first sync byte.
void finish_pending_frame() {
  for (int i = 0; i < RECEIVE_DATA_SIZE && Receive_Data[0] != 0; ++i) deal_with(0);
  if (Receive_Data[0] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  send_stdout_to_dev_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  finish_pending_frame();
  if_awake.store(0);
  record_finish.store(0);
  if (size == 0) return 0;

  if ((data[0] & 1) == 0) {
    feed(data + 1, size - 1);
  } else {
    size_t len = size - 1;
    if (len > static_cast<size_t>(WAKEUP_MAX_PAYLOAD)) len = WAKEUP_MAX_PAYLOAD;
    std::vector<uint8_t> frame = {WAKEUP_SYNC_1, WAKEUP_SYNC_2, WAKEUP_TYPE_RECORD,
                                  static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                                  0x01, 0x00};
    frame.insert(frame.end(), data + 1, data + 1 + len);
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame.push_back(static_cast<uint8_t>(-sum));
    feed(frame.data(), frame.size());
    // A correct wake-up frame raises both flags, usable record or not, and ends the frame.
    if (if_awake.load() != 1 || record_finish.load() != 1 || Receive_Data[0] != 0) abort();
  }
  if (if_awake.load() & ~1 || record_finish.load() & ~1) abort();
  return 0;
}
