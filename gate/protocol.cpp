// Reading request lines from a consumer connection and writing its replies and pushed lines.
#include "gate/protocol.hpp"

#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "common/json.hpp"

namespace gate {

namespace asio = boost::asio;
namespace json = common::json;

namespace {
// Boost's category base has a protected non-virtual destructor; categories are never deleted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class protocolCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gate.protocol"; }
  std::string message(int e) const override {
    return e == static_cast<int>(protocolErrc::inputBudgetSpent) ? "input past the budget"
                                                                 : "request line past the cap";
  }
};
#pragma GCC diagnostic pop
}  // namespace

const boost::system::error_category& protocolCategory() {
  static const protocolCategoryImpl category;
  return category;
}

bufferedReader::bufferedReader(connection& conn, inputBudget* budget)
    : conn_(conn), budget_(budget) {}

void bufferedReader::idle() {
  // An idle connection holds no buffer: it is taken only once there is something to read
  // and given back once it is drained, which keeps thousands of quiet streams cheap.
  buf_.reset();
  if (budget_) budget_->idle();
}

namespace {
// Gives back what one line was charged, on every way out of the read but its success.
struct charge {
  explicit charge(inputBudget* b) : budget(b) {}
  inputBudget* budget;
  std::size_t bytes = 0;
  std::size_t keep() { return std::exchange(bytes, 0); }
  charge(const charge&) = delete;
  charge& operator=(const charge&) = delete;
  ~charge() {
    if (budget && bytes) budget->giveBack(bytes);
  }
};
}  // namespace

asio::awaitable<std::pair<std::string, boost::system::error_code>> bufferedReader::readLine(
    std::size_t cap) {
  std::string line;
  charge held{budget_};
  bool begun = false;
  for (;;) {
    if (begin_ == end_) {
      if (!std::exchange(readable_, false)) {
        idle();
        auto [waitError] = co_await conn_.async_wait(connection::wait_read);
        if (waitError) co_return std::pair{std::move(line), waitError};
      }
      buf_ = std::make_unique_for_overwrite<char[]>(readerBufferSize);
      auto [ec, n] = co_await conn_.async_read_some(asio::buffer(buf_.get(), readerBufferSize));
      begin_ = 0;
      end_ = ec ? 0 : n;
      if (ec) co_return std::pair{std::move(line), ec};
    }
    if (budget_ && !begun) {
      if (!budget_->beginLine() && !co_await budget_->awaitLine())
        co_return std::pair{std::move(line), boost::system::error_code(asio::error::operation_aborted)};
      begun = true;
    }
    const char* start = buf_.get() + begin_;
    std::size_t avail = end_ - begin_;
    const void* lf = std::memchr(start, '\n', avail);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                          : avail;
    // Counting bytes as they arrive refuses exactly the lines longer than the cap, without
    // ever holding more than the cap.
    if (line.size() + take > cap) {
      begin_ = end_ = 0;
      co_return std::pair{std::string{}, make_error_code(protocolErrc::lineTooLong)};
    }
    if (budget_) {
      if (!budget_->take(take)) {
        // The fragment stays in the buffer: nothing is lost while the reader waits.
        if (co_await budget_->awaitRoom()) continue;
        begin_ = end_ = 0;
        co_return std::pair{std::string{}, make_error_code(protocolErrc::inputBudgetSpent)};
      }
      held.bytes += take;
    }
    line.append(start, take);
    begin_ += take;
    if (lf) {
      held.keep();
      co_return std::pair{std::move(line), boost::system::error_code{}};
    }
  }
}

std::optional<streamRequest> decodeRequest(std::string_view line) {
  json::scanned doc;
  if (json::scan(line, doc).failed()) return std::nullopt;
  streamRequest out;
  if (doc.kind == json::valueKind::null) return out;
  if (doc.kind != json::valueKind::object) return std::nullopt;
  for (const auto& m : doc.members) {
    if (json::foldEquals(m.name, "request")) {
      if (!json::takeString(m, out.request)) return std::nullopt;
    } else if (json::foldEquals(m.name, "id")) {
      if (!json::takeString(m, out.id)) return std::nullopt;
    } else if (json::foldEquals(m.name, "fields")) {
      out.fields.emplace(m.raw);
    }
  }
  return out;
}

std::optional<std::string> encodeReply(const streamReply& reply) {
  std::string line;
  line.reserve(32 + reply.reply.size() + reply.id.size() + reply.fields.size() +
               reply.failed.size());
  line.append(R"({"reply":)");
  json::appendString(line, reply.reply);
  line.append(R"(,"id":)");
  json::appendString(line, reply.id);
  if (!reply.fields.empty()) {
    line.append(R"(,"fields":)");
    if (json::appendCompact(line, reply.fields).failed()) return std::nullopt;
  }
  if (!reply.failed.empty()) {
    line.append(R"(,"failed":)");
    json::appendString(line, reply.failed);
  }
  line.append("}\n");
  return line;
}

std::shared_ptr<const std::string> pushedLine(pushNumbers& numbers, std::string_view payload) {
  std::uint64_t n = numbers.next();
  fmt::format_int digits(n);
  constexpr std::string_view head = R"({"request":"set","fields":)";
  constexpr std::string_view idHead = R"(,"id":"push-)";
  auto line = std::make_shared<std::string>();
  line->reserve(payload.size() + 5 + digits.size() + 40);
  line->append(head).append(payload).append(idHead);
  line->append(digits.data(), digits.size()).append("\"}\n");
  return line;
}

}  // namespace gate
