// Placeholder until the engine inspector lands.
#include "gate/inspector.hpp"

namespace gate {

boost::asio::awaitable<AnnotationResult> dockerInspector::annotation(std::string, std::string) {
  co_return AnnotationResult{"", "engine inspector is not built yet"};
}

}  // namespace gate
