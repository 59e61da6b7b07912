#include "shim/args.hpp"
