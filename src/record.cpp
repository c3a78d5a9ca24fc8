// Audio capture for a process without the service's hub: the direct live stream onto one
// descriptor, and the triggered recorder.
#include "record.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capture_hub.h"
#include "live_copy.h"
#include "live_stream.h"
#include "pcm_read.h"
#include "private_file.h"
#include "process_exit.h"
#include "stream_format.h"
#include "service_log.h"

std::atomic<int32_t> init_success{1};
std::atomic<int32_t> record_finish{0};

namespace {

void say_on_stderr(const char *line) { service_say_text(STDERR_FILENO, line); }

}  // namespace

int32_t alsa_mic_data_services(int32_t socket_fd, const char *file_name) {
  if (socket_fd < 0) {
    service_say(STDOUT_FILENO, "[APP_TASK_ALSA------SERVICES]input socket fd is error error num : %d\r\n", socket_fd);
    return -1;
  }
  // A client task of the service streams through the service's capture hub.
  capture_hub_serve_client_task();

  snd_pcm_t *handle = nullptr;
  // The copy always goes to the fixed name; the argument only switches it on. It is emptied
  // before the open, as a failed open leaves it.
  if (file_name != nullptr) live_copy_open_here(0);
  int rc = snd_pcm_open(&handle, LIVE_DEVICE, SND_PCM_STREAM_CAPTURE, 0);
  service_say_text(STDOUT_FILENO, "cccccccccccc\r\n");
  if (rc < 0) {
    service_say(STDERR_FILENO, "unable to open pcm device: %s\n", snd_strerror(rc));
    exit_process(1);
  }

  snd_pcm_uframes_t frames = 0;
  if (!live_configure(handle, frames, say_on_stderr)) exit_process(1);
  size_t period_bytes = frames * STREAM_FRAME_BYTES;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(period_bytes));
  unsigned char *rest_bytes = static_cast<unsigned char *>(malloc(period_bytes));
  if (buffer == nullptr || rest_bytes == nullptr) {
    service_say(STDERR_FILENO, "unable to allocate the period buffer for %lu frames\n", static_cast<unsigned long>(frames));
    exit_process(1);
  }
  if (file_name != nullptr) live_copy_open_here(period_bytes);
  LIVE_PENDING_REST_T rest{rest_bytes, 0, 0};
  PCM_READER_T reader{handle, buffer, frames, STREAM_FRAME_BYTES};

  for (;;) {
    switch (pcm_read_step(reader)) {
      case PCM_READ_PERIOD:
        live_forward_period(socket_fd, buffer, period_bytes, rest, false);
        live_copy_write_here(buffer, period_bytes);
        break;
      case PCM_READ_PART:
        service_say(STDERR_FILENO, "short read, read %d frames\n", static_cast<int>(reader.got));
        break;
      case PCM_READ_NONE:
        break;
      case PCM_READ_OVERRUN:
        service_say_text(STDERR_FILENO, "overrun occured\n");
        break;
      case PCM_READ_SUSPENDED:
      case PCM_READ_ERROR:
        service_say(STDERR_FILENO, "error from read: %s\n", snd_strerror(static_cast<int>(reader.got)));
        break;
      default:
        service_say(STDERR_FILENO, "capture device lost: %s\n", snd_strerror(reader.err));
        exit_process(1);
    }
  }
}

// ---- triggered recorder ----

record_handle_t record{};
record_params_t param{2, 16, 16000};

namespace {

constexpr const char *RECORD_DEVICE = "hw:2,0";
constexpr const char *RECORD_FILE = "./base.pcm";
constexpr unsigned RECORD_MAX_BUFFER_TIME_US = 500000;
constexpr unsigned RECORD_PERIODS_PER_BUFFER = 4;
constexpr int RECORD_WAIT_MS = 1000;

void set_init_success(int32_t value) {
  init_success.store(value);
  init_success.notify_all();
}

// The second before each open stays whole when a handled signal interrupts the sleep.
void settle_before_open() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

snd_pcm_format_t get_format_from_params(const record_params_t *params) {
  if (params == nullptr) return SND_PCM_FORMAT_S16_LE;
  switch (params->format) {
    case 0: return SND_PCM_FORMAT_S8;
    case 1: return SND_PCM_FORMAT_U8;
    case 2: return SND_PCM_FORMAT_S16_LE;
    case 3: return SND_PCM_FORMAT_S16_BE;
    default: return SND_PCM_FORMAT_S16_LE;
  }
}

// Prints a refused step's message with the ALSA error text; true when err is a failure.
bool refused(int err, const char *message) {
  if (err >= 0) return false;
  char line[256];
  snprintf(line, sizeof line, message, snd_strerror(err));
  service_say_text(STDOUT_FILENO, line);
  return true;
}

// Negotiates and installs params on the open device; false after the refused step's message.
bool configure_recording(record_handle_t *h, const record_params_t *params) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_t *pcm = h->pcm;
  if (refused(snd_pcm_hw_params_any(pcm, hw), "初始化参数结构失败 : [%s]\n") ||
      refused(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
              "访问类型设置失败 : [%s]\n"))
    return false;
  h->format = get_format_from_params(params);
  if (refused(snd_pcm_hw_params_set_format(pcm, hw, h->format), "设置pcm数据格式失败 : [%s]\n") ||
      refused(snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(params->channel)),
              "channel设置失败 : [%s]\n"))
    return false;
  unsigned rate = static_cast<unsigned>(params->rate);
  if (refused(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr), "采样率设置失败 : [%s]\n"))
    return false;

  unsigned buffer_time = 0;
  if (snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_time, nullptr) < 0) {
    service_say_text(STDOUT_FILENO, "snd_pcm_hw_params_get_buffer_time_max fail.\n");
    return false;
  }
  if (buffer_time > RECORD_MAX_BUFFER_TIME_US) buffer_time = RECORD_MAX_BUFFER_TIME_US;
  // From the asked-for buffer time, not from what the device grants for it.
  unsigned period_time = buffer_time / RECORD_PERIODS_PER_BUFFER;
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) < 0) {
    service_say_text(STDOUT_FILENO, "snd_pcm_hw_params_set_buffer_time_near fail.\n");
    return false;
  }
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr) < 0) {
    service_say_text(STDOUT_FILENO, "snd_pcm_hw_params_set_period_time_near fail.\n");
    return false;
  }
  if (refused(snd_pcm_hw_params(pcm, hw), "写入配置参数失败 : [%s]\n") ||
      refused(snd_pcm_prepare(pcm), "无法使用音频接口 : [%s]\n"))
    return false;

  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_hw_params_get_period_size(hw, &h->chunk_size, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
  if (h->chunk_size == buffer_size) {
    service_say(STDOUT_FILENO, "Can't use period equal to buffer size (%lu == %lu).\n",
           static_cast<unsigned long>(h->chunk_size), static_cast<unsigned long>(buffer_size));
    return false;
  }
  h->bits_per_sample = static_cast<size_t>(snd_pcm_format_width(h->format)) / 8;
  h->bits_per_frame = h->bits_per_sample * static_cast<size_t>(params->channel);
  h->chunk_bytes = h->chunk_size * h->bits_per_frame;
  h->buffer = static_cast<unsigned char *>(malloc(h->chunk_bytes));
  if (h->buffer == nullptr) {
    service_say_text(STDOUT_FILENO, "Error malloc\n");
    return false;
  }
  return true;
}

// Reads and passes on one period; false when the recording is to end: at the first read that
// does not complete a period, whatever the read step made of it.
bool record_one_period(int32_t socket_fd, FILE *out) {
  PCM_READER_T reader{record.pcm, record.buffer, record.chunk_size, record.bits_per_frame};
  if (pcm_read_step(reader) != PCM_READ_PERIOD) {
    if (reader.got == -EAGAIN) {
      snd_pcm_wait(record.pcm, RECORD_WAIT_MS);
      service_say_text(STDOUT_FILENO, "snd_pcm_readi return EAGAIN.\n");
    } else if (reader.got == -EPIPE) {
      service_say_text(STDOUT_FILENO, "snd_pcm_readi return EPIPE.\n");
    } else if (reader.got == -ESTRPIPE) {
      service_say_text(STDOUT_FILENO, "snd_pcm_readi return ESTRPIPE.\n");
    } else if (reader.got < 0) {
      service_say_text(STDOUT_FILENO, "snd_pcm_readi return fail.\n");
    } else {
      service_say(STDOUT_FILENO, "写入数据失败");
    }
    return false;
  }
  const size_t samples = record.chunk_size * static_cast<size_t>(param.channel);
  service_say(STDOUT_FILENO, "chunk size : %d bit size %d frame size : %d\r\n", static_cast<int32_t>(samples),
         static_cast<int32_t>(record.bits_per_sample), static_cast<int32_t>(record.bits_per_frame));
  const ssize_t written = write(socket_fd, record.buffer, samples * record.bits_per_sample);
  if (written > 0)
    service_say(STDOUT_FILENO, "[APP_TASK_SOCKET------SERVICES]write fw frame data success send data len : %d\r\n",
           static_cast<int32_t>(written));
  else
    service_say_text(STDOUT_FILENO, "[APP_TASK_SOCKET------SERVICES]write fw frame data error\r\n");
  fwrite(record.buffer, samples, record.bits_per_sample, out);
  return record_finish.load() == 0;
}

}  // namespace

int32_t Record_Params_Init(record_handle_t *pcm_handle, record_params_t *params) {
  if (pcm_handle == nullptr) return -1;
  settle_before_open();
  if (snd_pcm_open(&pcm_handle->pcm, RECORD_DEVICE, SND_PCM_STREAM_CAPTURE, 0) < 0) {
    service_say(STDERR_FILENO, "Error snd_pcm_open [ %s]\n", RECORD_DEVICE);
    exit_process(1);
  }
  if (!configure_recording(pcm_handle, params)) {
    snd_pcm_close(pcm_handle->pcm);
    pcm_handle->pcm = nullptr;
    return -1;
  }
  service_say_text(STDOUT_FILENO, "已初始化录音参数\n");
  return 0;
}

void finish_to_record_sound() {
  // Cleared on release, so a later stop after a failed set-up frees nothing twice.
  if (record.buffer != nullptr) {
    free(record.buffer);
    record.buffer = nullptr;
  }
  if (init_success.load() == 0) {
    snd_pcm_close(record.pcm);
    record.pcm = nullptr;
  }
  set_init_success(1);
  service_say_text(STDOUT_FILENO, "停止录音........\n");
}

int32_t get_the_record_sound(int32_t socket_fd, const char *file) {
  (void)file;  // recordings always go to RECORD_FILE
  if (socket_fd < 0)
    service_say(STDOUT_FILENO, "[APP_TASK_SOCKET----SERVICES]socket fd error error num : %d\r\n", socket_fd);
  const char *why = nullptr;
  int fd = open_private_file(RECORD_FILE, O_WRONLY | O_CREAT | O_APPEND, &why);
  FILE *out = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (out == nullptr) {
    service_say_text(STDOUT_FILENO, "无法创建音频文件\n");
    exit_process(1);
  }
  set_init_success(Record_Params_Init(&record, &param));
  service_say_text(STDOUT_FILENO, "\n正在录音........\n");
  while (init_success.load() == 0 && record_one_period(socket_fd, out)) {
  }
  fclose(out);
  finish_to_record_sound();
  return 0;
}
