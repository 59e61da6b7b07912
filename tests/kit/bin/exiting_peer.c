/* A peer caught in the middle of its exit: connects to the Unix socket named by its argument,
 * then its main thread ends while a second thread keeps the process, and the connection,
 * alive. The kernel then marks the process as exiting and, on cgroup v1 hierarchies, shows
 * "/" as its cgroup, while its pidfd does not yet report an exit. Ends when killed. */
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static void* hold(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return 2;
  pthread_t t;
  if (pthread_create(&t, NULL, hold, NULL) != 0) return 3;
  syscall(SYS_exit, 0); /* this thread only */
  return 0;
}
