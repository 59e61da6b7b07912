// The bytes of a consumer connection: request lines in, replies and pushed lines out.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "gate/connection.hpp"

namespace gate {

inline constexpr std::size_t requestLineCap = 8388608;
inline constexpr std::size_t readerBufferSize = 4096;

// The protocol errors of our own; their texts are never shown to anyone.
enum class protocolErrc { lineTooLong = 1, inputBudgetSpent = 2 };
const boost::system::error_category& protocolCategory();
inline boost::system::error_code make_error_code(protocolErrc e) {
  return {static_cast<int>(e), protocolCategory()};
}

// Bytes of request lines that several readers share: a line is charged as its bytes arrive.
class inputBudget {
 public:
  virtual ~inputBudget() = default;
  // Once the first bytes of a line are there, before any is taken: true when the line may be
  // read now; otherwise awaitLine() says when, or false when the reader is to stop (the read
  // then fails with operation_aborted).
  virtual bool beginLine() = 0;
  virtual boost::asio::awaitable<bool> awaitLine() = 0;
  // Before the reader waits for the connection with nothing buffered.
  virtual void idle() = 0;
  // False, charging nothing, when `n` more bytes would pass the budget.
  virtual bool take(std::size_t n) = 0;
  virtual void giveBack(std::size_t n) = 0;
  // After a refused take: true once bytes may have been given back (the take is tried again),
  // false at once when nothing the reader could wait for would give any back.
  virtual boost::asio::awaitable<bool> awaitRoom() = 0;
};

// A 4096-byte read buffer over a connection, held only while it has bytes in it.
class bufferedReader {
 public:
  explicit bufferedReader(connection& conn, inputBudget* budget = nullptr);

  // The next line with its line feed. Past `cap` bytes (line feed counted) the line is refused
  // with lineTooLong without reading further; a line that would pass the shared budget, when
  // waiting for room does not help, with inputBudgetSpent. At end of stream or on a failure the
  // bytes read so far come back together with the error. A line that comes back without an
  // error is still charged to the budget, all of it: giving it back is the caller's.
  boost::asio::awaitable<std::pair<std::string, boost::system::error_code>> readLine(
      std::size_t cap);

  // For a caller that waits for the connection itself while nothing is buffered, so that an
  // idle reader holds no frame of readLine's: idle() gives back the buffer (and tells the
  // budget) before the wait; readable() after it, and the next readLine reads at once.
  bool buffered() const { return begin_ != end_; }
  void idle();
  void readable() { readable_ = true; }

 private:
  connection& conn_;
  inputBudget* budget_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool readable_ = false;
};

inline boost::asio::awaitable<std::pair<std::string, boost::system::error_code>>
readRequestLine(bufferedReader& reader) {
  return reader.readLine(requestLineCap);
}

struct streamRequest {
  std::string request;
  std::optional<std::string> fields;  // raw JSON text of the member, null included
  std::string id;
};

// Nothing when the line is not one JSON object (or null) of the right member types.
std::optional<streamRequest> decodeRequest(std::string_view line);

struct streamReply {
  std::string reply;
  std::string id;
  std::string fields;  // raw tool output; left out when empty
  std::string failed;  // left out when empty
};

// The reply line with its line feed; nullopt when `fields` is not exactly one JSON value.
std::optional<std::string> encodeReply(const streamReply& reply);

// Numbers pushed lines; the incremented value is the line's number.
class pushNumbers {
 public:
  std::uint64_t next() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The pushed set line for `payload`, line feed included, numbered from `numbers`.
std::shared_ptr<const std::string> pushedLine(pushNumbers& numbers, std::string_view payload);

}  // namespace gate

template <>
struct boost::system::is_error_code_enum<gate::protocolErrc> : std::true_type {};
