// The HTTP engine clients (Docker's API, Podman's libpod API): one container inspect over the
// engine's Unix socket, read for one annotation and the main process.
#include "gate/inspector.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "common/os_error.hpp"

namespace gate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = common::json;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Causes in the platform's lower-case words; the HTTP layer's own failures keep their text.
std::string causeText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return common::errnoText(ec.value());
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

common::failure noResponse(const inspectForm& form, std::string_view shortId,
                           std::string_view cause) {
  return {fmt::format("{}{}: {}", form.failedFor, shortId, cause)};
}

common::failure unreadable(const inspectForm& form, std::string_view shortId,
                           std::string_view cause) {
  return {fmt::format("{}{}: {}", form.unreadableFor, shortId, cause)};
}

std::string_view kindName(json::valueKind k) {
  switch (k) {
    case json::valueKind::null: return "null";
    case json::valueKind::boolean: return "boolean";
    case json::valueKind::number: return "number";
    case json::valueKind::string: return "string";
    case json::valueKind::array: return "array";
    case json::valueKind::object: return "object";
  }
  return "value";
}

std::string wrongType(json::valueKind k, std::string_view where, std::string_view want) {
  return fmt::format("cannot decode a {} into {}, want {}", kindName(k), where, want);
}

// State.Pid of the inspect document: 0 when State or Pid is absent or null. A value that is
// not a whole number in a pid's range is an unreadable reply, not a stopped container.
common::result<std::int64_t> statePid(const json::scanned& top) {
  std::int64_t pid = 0;
  for (const auto& st : top.members) {
    if (!json::foldEquals(st.name, "state")) continue;
    pid = 0;
    if (st.kind == json::valueKind::null) continue;
    if (st.kind != json::valueKind::object)
      return common::failure{wrongType(st.kind, "State", "an object")};
    json::scanned state;
    if (auto err = json::scan(st.raw, state); err.failed()) return err.fault();
    for (const auto& m : state.members) {
      if (!json::foldEquals(m.name, "pid")) continue;
      pid = 0;
      if (m.kind == json::valueKind::null) continue;
      if (m.kind != json::valueKind::number)
        return common::failure{wrongType(m.kind, "State.Pid", "a number")};
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), n);
      if (ec != std::errc() || end != m.raw.data() + m.raw.size() || n > INT32_MAX ||
          n < INT32_MIN)
        return common::failure{fmt::format("cannot decode number {} into State.Pid", m.raw)};
      pid = n;
    }
  }
  return pid;
}

}  // namespace

engineInspector* engineInspectors::of(engine e) const {
  switch (e) {
    case engine::docker: return docker.get();
    case engine::podman: return podman.get();
    case engine::containerd: return containerd.get();
  }
  return nullptr;
}

common::result<inspectAnswer> annotationFromDocument(std::string_view body,
                                                     std::string_view shortId,
                                                     std::string_view key,
                                                     const inspectForm& form) {
  auto bad = [&](std::string_view cause) { return unreadable(form, shortId, cause); };
  json::scanned top;
  if (auto err = json::scan(body, top, json::trailingRule::ignore); err.failed())
    return bad(err.error());
  if (top.kind != json::valueKind::null && top.kind != json::valueKind::object)
    return bad(wrongType(top.kind, "the inspect document", "an object"));

  const std::string where =
      form.holder.empty() ? std::string("Annotations") : fmt::format("{}.Annotations", form.holder);
  // Every occurrence is type-checked, even those a later repeat overrides; the last decides.
  std::optional<std::string> value;
  auto readAnnotations = [&](const json::scanned& holder) -> common::status {
    for (const auto& an : holder.members) {
      if (!json::foldEquals(an.name, "annotations")) continue;
      value.reset();
      if (an.kind == json::valueKind::null) continue;
      if (an.kind != json::valueKind::object)
        return common::failure{wrongType(an.kind, where, "an object")};
      json::scanned annotations;
      if (auto err = json::scan(an.raw, annotations); err.failed()) return err.fault();
      for (const auto& a : annotations.members) {
        if (a.kind != json::valueKind::string && a.kind != json::valueKind::null)
          return common::failure{wrongType(
              a.kind, fmt::format("annotation {}", common::logQuote(a.name)), "a string")};
        if (a.name != key) continue;
        value = a.kind == json::valueKind::null ? std::string() : json::decodeString(a.raw);
      }
    }
    return {};
  };
  std::string holderName(form.holder);  // foldEquals takes the record's name in lower case
  for (char& c : holderName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (form.holder.empty()) {
    if (auto err = readAnnotations(top); err.failed()) return bad(err.error());
  } else {
    for (const auto& h : top.members) {
      if (!json::foldEquals(h.name, holderName)) continue;
      value.reset();
      if (h.kind == json::valueKind::null) continue;
      if (h.kind != json::valueKind::object)
        return bad(wrongType(h.kind, form.holder, "an object"));
      json::scanned holder;
      if (auto err = json::scan(h.raw, holder); err.failed()) return bad(err.error());
      if (auto err = readAnnotations(holder); err.failed()) return bad(err.error());
    }
  }
  std::int64_t pid = 0;
  if (form.statePid) {
    auto p = statePid(top);
    if (!p) return bad(p.error());
    pid = *p;
  }
  if (!value || value->empty())
    return common::failure{
        fmt::format("{} {} carries no {} annotation", form.noun, shortId, key)};
  return inspectAnswer{std::move(*value), pid};
}

common::result<inspectAnswer> annotationFromInspect(std::string_view body, std::string_view shortId,
                                                    std::string_view key) {
  return annotationFromDocument(body, shortId, key, kDockerForm);
}

namespace {

// One inspect over HTTP/1.1 on a fresh connection to `socketPath`, GET `target`, the whole
// exchange within `limit`.
asio::awaitable<common::result<inspectAnswer>> inspectOverHttp(const std::string& socketPath,
                                                               std::chrono::milliseconds limit,
                                                               std::string target,
                                                               std::string_view host,
                                                               std::string_view shortId,
                                                               std::string_view key,
                                                               const inspectForm& form) {
  beast::basic_stream<local> stream(co_await asio::this_coro::executor);
  // One deadline for every step that follows, up to the end of the body.
  stream.expires_after(limit);

  auto [cec] = co_await stream.async_connect(local::endpoint(socketPath), kTuple);
  if (cec)
    co_return noResponse(form, shortId,
                         fmt::format("dial unix {}: {}", socketPath, causeText(cec)));

  http::request<http::empty_body> req{http::verb::get, std::move(target), 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "zorv-config-gate");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  (void)wn;
  // A Unix-socket connect that finds the backlog full answers EAGAIN, which the socket layer
  // takes for a connect under way and then reports done: the connection never existed.
  if (wec == boost::system::errc::not_connected)
    co_return noResponse(form, shortId,
                         fmt::format("dial unix {}: the engine did not accept the connection (its "
                                     "backlog is full)",
                                     socketPath));
  if (wec) co_return noResponse(form, shortId, causeText(wec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)hn;
  if (hec) co_return noResponse(form, shortId, causeText(hec));

  unsigned status = parser.get().result_int();
  if (status != 200)
    co_return common::failure{
        fmt::format("{}{} for {}", form.returned, status, shortId)};

  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)bn;
  if (bec) co_return unreadable(form, shortId, causeText(bec));
  co_return annotationFromDocument(parser.get().body(), shortId, key, form);
}

}  // namespace

asio::awaitable<common::result<inspectAnswer>> httpInspector::annotation(std::string containerId,
                                                                         std::string key) {
  std::string shortId = containerId.substr(0, 12);
  co_return co_await inspectOverHttp(socketPath_, limit_,
                                     std::string(api_.pathPrefix) + containerId + "/json",
                                     api_.host, shortId, key, *api_.form);
}

}  // namespace gate
