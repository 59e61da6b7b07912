#include "gate/log.hpp"

int main() { gate::fatalf("no listening socket (run via zorv-config-gate.socket): not built yet"); }
