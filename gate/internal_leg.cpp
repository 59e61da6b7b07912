// The internal leg: host peers' change lines, checked and fanned out to live streams.
#include "gate/internal_leg.hpp"

#include <limits>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "gate/attest.hpp"
#include "gate/deadline_write.hpp"
#include "gate/log.hpp"
#include "gate/protocol.hpp"

namespace gate {

namespace asio = boost::asio;
namespace json = common::json;

namespace {
std::optional<compositionFailed> decodeCompositionFailed(std::string_view raw) {
  json::scanned doc;
  if (json::scan(raw, doc).failed() || doc.kind != json::valueKind::object) return std::nullopt;
  compositionFailed out;
  for (const auto& m : doc.members)
    if (json::foldEquals(m.name, "writer") && !json::takeString(m, out.writer))
      return std::nullopt;
  return out;
}

// The answer is owned here: callers build it in the expression that awaits the write.
asio::awaitable<bool> writeAnswer(connection& conn, std::string answer,
                                  steadyClock::duration replyDeadline) {
  if (!conn.is_open()) {
    logf("internal leg cannot arm the write deadline: {}",
         errKind(asio::error::bad_descriptor));
    co_return false;
  }
  timer deadline(conn.get_executor(), replyDeadline);
  boost::system::error_code failure = co_await writeBefore(conn, asio::buffer(answer), deadline);
  if (failure) {
    logf("internal leg {}: {}", "cannot reply", errKind(failure));
    co_return false;
  }
  co_return true;
}
}  // namespace

std::optional<internalMessage> decodeInternalMessage(std::string_view line) {
  json::scanned doc;
  if (json::scan(line, doc).failed()) return std::nullopt;
  internalMessage out;
  if (doc.kind == json::valueKind::null) return out;
  if (doc.kind != json::valueKind::object) return std::nullopt;
  for (const auto& m : doc.members) {
    if (json::foldEquals(m.name, "deliver")) {
      if (!json::takeString(m, out.deliver)) return std::nullopt;
    } else if (json::foldEquals(m.name, "payload")) {
      out.payload.emplace(m.raw);
    } else if (json::foldEquals(m.name, "composition_failed")) {
      if (m.kind == json::valueKind::null) {
        out.composition_failed.reset();
        continue;
      }
      auto record = decodeCompositionFailed(m.raw);
      if (!record) return std::nullopt;
      out.composition_failed = std::move(record);
    }
  }
  return out;
}

asio::awaitable<bool> answerInternal(connection& conn, audience& aud, std::string_view line,
                                     internalLimits limits) {
  std::optional<internalMessage> decoded = decodeInternalMessage(line);
  if (!decoded) {
    logf("internal leg refused a message it could not decode");
    co_return false;
  }
  const internalMessage& msg = *decoded;
  if (!msg.deliver.empty() && !msg.composition_failed) {
    if (!msg.payload || msg.payload->front() != '{') {
      logf("internal leg refused a delivery whose payload is not an object");
      co_return false;
    }
    std::int64_t written = aud.forward(msg.deliver, pushedLine(aud.pushes(), *msg.payload));
    co_return co_await writeAnswer(conn, fmt::format("{{\"written\":{}}}\n", written),
                                   limits.replyDeadline);
  }
  if (msg.deliver.empty() && msg.composition_failed && !msg.payload) {
    logf("no pushed message was composed for the write by identity={}; no consumer was told",
         common::logQuote(msg.composition_failed->writer));
    co_return co_await writeAnswer(conn, "{\"noted\":true}\n", limits.replyDeadline);
  }
  logf("internal leg refused a message it does not serve");
  co_return false;
}

asio::awaitable<void> serveInternal(connection conn, std::shared_ptr<audience> aud,
                                    internalLimits limits) {
  if (common::status refusal = limits.checkPeer(conn); refusal.failed()) {
    logf("internal leg refused a peer: {}", refusal.error());
  } else {
    bufferedReader reader(conn);
    for (;;) {
      auto [line, ec] = co_await reader.readLine(std::numeric_limits<std::size_t>::max());
      if (!line.empty() && !co_await answerInternal(conn, *aud, line, limits)) break;
      if (!ec) continue;
      if (ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::bad_descriptor)
        logf("internal leg cannot read a message: {}", errKind(ec));
      break;
    }
  }
  boost::system::error_code ignored;
  conn.close(ignored);
}

}  // namespace gate
