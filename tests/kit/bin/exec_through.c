/* The least any runtime wrapper can cost: a static program that does nothing but replace
 * itself with /usr/bin/runc. The shim's benchmark shows it beside the shim as the floor. */
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  static char runc[] = "/usr/bin/runc";
  argv[0] = runc;
  execv(runc, argv);
  return 127;
}
