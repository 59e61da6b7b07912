#pragma once
// The gate's only contact with the container engine: one annotation of one container.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace gate {

struct AnnotationResult {
  std::string value;  // non-empty on success
  std::string error;  // non-empty on failure
};

class engineInspector {
 public:
  virtual ~engineInspector() = default;
  // containerId is the full 64-character id; messages show its first 12 characters.
  virtual boost::asio::awaitable<AnnotationResult> annotation(std::string containerId,
                                                              std::string key) = 0;
};

// Asks a Docker Engine over its Unix socket, one fresh connection per call.
class dockerInspector final : public engineInspector {
 public:
  explicit dockerInspector(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  boost::asio::awaitable<AnnotationResult> annotation(std::string containerId,
                                                      std::string key) override;
  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
};

}  // namespace gate
