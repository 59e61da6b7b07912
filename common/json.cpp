// Placeholder until the codec lands.
#include "common/json.hpp"
