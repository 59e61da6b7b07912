/* A client that can run inside a bare busybox container: connects to a Unix stream socket,
 * optionally sends its second argument, then copies what it receives to stdout until the peer
 * closes. Exit 0 after a close, 2 when the connection cannot be made, 3 after 30 s. Static, so
 * it can be mounted into any rootfs. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void onAlarm(int sig) { (void)sig; _exit(3); }

int main(int argc, char** argv) {
  if (argc < 2) { fprintf(stderr, "usage: probe SOCKET [TEXT]\n"); return 2; }
  signal(SIGALRM, onAlarm);
  alarm(30);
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
  fflush(stdout);
  if (argc > 2 && write(fd, argv[2], strlen(argv[2])) < 0) {
    fprintf(stderr, "probe: write: %s\n", strerror(errno));
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stdout);
  printf("closed\n");
  return 0;
}
