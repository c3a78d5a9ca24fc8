/* The least a sender of the live stream must do, as a yardstick for the service's own cost:
 * accepts N connections on a loopback port, then opens "plughw:2,0" as the service does (12
 * channels of S16_LE at 16000 Hz, a period of 64 frames asked for), reads the device once per
 * period with a blocking read and sends each period to every connection with a non-blocking
 * send (TCP_NODELAY set). A connection that takes a period only in part gets the rest first with
 * the next period, which is dropped whole meanwhile, so no receiver ever sees a cut frame. It
 * keeps the same copy as the service, "test.pcm" in the working directory (emptied at the start,
 * capped at ten minutes of the stream, written per 256 KiB), in its one thread: the least that
 * copy costs.
 *
 * Usage: minimal_sender PORT N   (ends when killed) */
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_CONNECTIONS 64
#define FRAME_BYTES 24
#define COPY_CAP_BYTES 230400000ull
#define COPY_WRITE_BYTES (256u << 10)

static int copy_fd = -1;
static unsigned long long copy_length = 0;
static unsigned char copy_block[COPY_WRITE_BYTES];
static size_t copy_held = 0;

/* Appends one period to the copy, written once 256 KiB have gathered, up to the cap. */
static void copy_period(const unsigned char *period, size_t size) {
  if (copy_fd < 0 || copy_length + copy_held + size > COPY_CAP_BYTES) return;
  if (copy_held + size > sizeof copy_block) {
    if (write(copy_fd, copy_block, copy_held) != (ssize_t)copy_held) {
      close(copy_fd);
      copy_fd = -1;
      return;
    }
    copy_length += copy_held;
    copy_held = 0;
  }
  memcpy(copy_block + copy_held, period, size);
  copy_held += size;
}

struct connection {
  int fd;
  unsigned char *rest;
  size_t rest_at;
  size_t rest_length;
};

static size_t send_some(int fd, const unsigned char *bytes, size_t length) {
  ssize_t sent;
  do {
    sent = send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent > 0 ? (size_t)sent : 0;
}

static void send_period(struct connection *c, const unsigned char *period, size_t size) {
  if (c->rest_length > 0) {
    size_t sent = send_some(c->fd, c->rest + c->rest_at, c->rest_length);
    c->rest_at += sent;
    c->rest_length -= sent;
    if (c->rest_length > 0) return;
  }
  size_t sent = send_some(c->fd, period, size);
  if (sent < size) {
    memcpy(c->rest, period + sent, size - sent);
    c->rest_at = 0;
    c->rest_length = size - sent;
  }
}

static int listen_on(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)port);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, MAX_CONNECTIONS) != 0) {
    perror("listen");
    exit(2);
  }
  return fd;
}

static snd_pcm_t *open_device(snd_pcm_uframes_t *frames) {
  snd_pcm_t *pcm;
  int rc = snd_pcm_open(&pcm, "plughw:2,0", SND_PCM_STREAM_CAPTURE, 0);
  if (rc < 0) {
    fprintf(stderr, "unable to open pcm device: %s\n", snd_strerror(rc));
    exit(1);
  }
  snd_pcm_hw_params_t *params;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_hw_params_any(pcm, params);
  snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE);
  snd_pcm_hw_params_set_channels(pcm, params, 12);
  unsigned rate = 16000;
  snd_pcm_hw_params_set_rate_near(pcm, params, &rate, NULL);
  *frames = 64;
  snd_pcm_hw_params_set_period_size_near(pcm, params, frames, NULL);
  if ((rc = snd_pcm_hw_params(pcm, params)) < 0) {
    fprintf(stderr, "unable to set hw parameters: %s\n", snd_strerror(rc));
    exit(1);
  }
  snd_pcm_hw_params_get_period_size(params, frames, NULL);
  return pcm;
}

int main(int argc, char **argv) {
  if (argc != 3 || atoi(argv[2]) < 1 || atoi(argv[2]) > MAX_CONNECTIONS) {
    fprintf(stderr, "usage: %s PORT N (1 to %d connections)\n", argv[0], MAX_CONNECTIONS);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  copy_fd = open("test.pcm", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int listener = listen_on((unsigned)atoi(argv[1]));
  int count = atoi(argv[2]);
  static struct connection connections[MAX_CONNECTIONS];
  for (int i = 0; i < count; ++i) {
    connections[i].fd = accept(listener, NULL, NULL);
    if (connections[i].fd < 0) {
      perror("accept");
      return 2;
    }
    int one = 1;
    setsockopt(connections[i].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  close(listener);

  snd_pcm_uframes_t frames;
  snd_pcm_t *pcm = open_device(&frames);
  size_t size = frames * FRAME_BYTES;
  unsigned char *period = malloc(size);
  for (int i = 0; i < count; ++i) connections[i].rest = malloc(size);
  for (;;) {
    snd_pcm_sframes_t got = snd_pcm_readi(pcm, period, frames);
    if (got == -EPIPE) {
      fprintf(stderr, "overrun\n");
      snd_pcm_prepare(pcm);
      continue;
    }
    if (got < 0) {
      fprintf(stderr, "read: %s\n", snd_strerror((int)got));
      return 1;
    }
    if ((snd_pcm_uframes_t)got != frames) continue;
    for (int i = 0; i < count; ++i) send_period(&connections[i], period, size);
    copy_period(period, size);
  }
}
