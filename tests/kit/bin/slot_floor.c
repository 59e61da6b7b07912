/* The least a create held to the resolver slots can cost: a static program that takes a slot as
 * the shim does (a pass over the slot files with a lock that does not wait, then the wait on the
 * slot named by its process id modulo the slot count), runs the resolve tool with the create's
 * identity, reads its output to the end, reaps it, gives the slot back and exits. No bundle is
 * read or written and runc is not started. The shim's benchmark runs a burst of it beside a
 * burst of creates: the slot-limited floor. Called as the shim would be: ARGS... --bundle B ID. */
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(void) {
  const char* dir = "/run/zorv-sdk/resolver-slots";
  mkdir("/run/zorv-sdk", 0700);
  mkdir(dir, 0700);
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  if (n < 2) n = 2;
  int home = (int)(getpid() % n), held = -1, homeFd = -1;
  char path[256];
  for (int i = 0; i < n && held < 0; ++i) {
    snprintf(path, sizeof path, "%s/%d", dir, i);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) held = fd;
    else if (i == home) homeFd = fd;
    else close(fd);
  }
  if (held < 0 && homeFd >= 0 && flock(homeFd, LOCK_EX) == 0) held = homeFd;
  else if (homeFd >= 0 && homeFd != held) close(homeFd);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char tool[] = "/usr/bin/zorv-config-resolve", flag[] = "--schema-dir",
       schema[] = "/opt/zorv-sdk/schema/modules", id[] = "burst";
  char* argv[] = {tool, flag, schema, id, NULL};
  pid_t pid;
  if (posix_spawn(&pid, tool, &fa, NULL, argv, environ) != 0) return 1;
  close(out[1]);
  char buf[4096];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (held >= 0) close(held);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
