/* A client that can run inside a bare busybox container: connects to a Unix stream socket,
 * optionally sends its second argument followed by a line feed, then copies what it receives
 * to stdout, unbuffered, until the peer closes ("closed" follows) or, with a third argument N,
 * until N lines have arrived. Exit 0 after either, 2 when the connection cannot be made, 3
 * after 30 s. Static, so it can be mounted into any rootfs. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void onAlarm(int sig) { (void)sig; _exit(3); }

int main(int argc, char** argv) {
  if (argc < 2) { fprintf(stderr, "usage: probe SOCKET [LINE [LINES]]\n"); return 2; }
  signal(SIGALRM, onAlarm);
  alarm(30);
  /* What arrives is seen as it arrives, even by a reader of a file the probe writes to. */
  setvbuf(stdout, NULL, _IONBF, 0);
  long want = argc > 3 ? atol(argv[3]) : -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    fprintf(stderr, "probe: connect %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  printf("connected\n");
  if (argc > 2 && (write(fd, argv[2], strlen(argv[2])) < 0 || write(fd, "\n", 1) < 0)) {
    fprintf(stderr, "probe: write: %s\n", strerror(errno));
  }
  char buf[4096];
  ssize_t n;
  long seen = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    fwrite(buf, 1, (size_t)n, stdout);
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    if (want > 0 && seen >= want) return 0;
  }
  printf("closed\n");
  return 0;
}
