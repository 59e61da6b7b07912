/* Stands in for the host's resolve tool in end-to-end runs and benchmarks.
 * ZORV_STUB_OUT names a file printed as the tool's output ("{}" without it),
 * ZORV_STUB_EXIT its exit status (0 without it),
 * ZORV_STUB_SLEEP_MS makes the run last that long, and ZORV_STUB_LOG receives one
 * "S <ns> <pid> <parent pid> <args...>" line at the start and one "E <ns> <pid>" line at the end, each
 * in a single append, with CLOCK_MONOTONIC nanoseconds, so overlapping runs can be counted. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void logLine(const char* path, const char* line, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, n) < 0) { /* a lost record shows up as a count mismatch */ }
  close(fd);
}

int main(int argc, char** argv) {
  const char* logPath = getenv("ZORV_STUB_LOG");
  char line[4096];
  if (logPath) {
    int n = snprintf(line, sizeof line, "S %lld %d %d", nowNs(), (int)getpid(), (int)getppid());
    for (int i = 1; i < argc && n < (int)sizeof line - 2; ++i)
      n += snprintf(line + n, sizeof line - (size_t)n, " %s", argv[i]);
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    logLine(logPath, line, (size_t)n);
  }
  const char* sleepMs = getenv("ZORV_STUB_SLEEP_MS");
  if (sleepMs) {
    long ms = atol(sleepMs);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
  }
  const char* outPath = getenv("ZORV_STUB_OUT");
  if (outPath) {
    int fd = open(outPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 9;
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
      if (write(1, buf, (size_t)got) != got) return 9;
    close(fd);
  } else if (write(1, "{}", 2) != 2) {
    return 9;
  }
  if (logPath) {
    int n = snprintf(line, sizeof line, "E %lld %d\n", nowNs(), (int)getpid());
    logLine(logPath, line, (size_t)n);
  }
  const char* status = getenv("ZORV_STUB_EXIT");
  return status ? atoi(status) : 0;
}
