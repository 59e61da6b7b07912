#include <unistd.h>

int main(int, char** argv) {
  argv[0] = const_cast<char*>("/usr/bin/runc");
  ::execv("/usr/bin/runc", argv);
  return 1;
}
