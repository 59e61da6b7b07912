// The trivial configuration tool the gate benchmarks run: prints {} and exits 0. Linked
// statically so that the process start, not the dynamic loader, is what both sides pay.
#include <unistd.h>

int main() { return ::write(1, "{}", 2) == 2 ? 0 : 1; }
