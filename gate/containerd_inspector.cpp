// Asking containerd over gRPC: containers.Get and tasks.Get at once, answers posted back to Asio.
#include "gate/containerd_inspector.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "containerd_containers.grpc.pb.h"
#include "containerd_tasks.grpc.pb.h"

namespace gate {

namespace asio = boost::asio;
namespace containers = containerd::services::containers::v1;
namespace tasks = containerd::services::tasks::v1;
namespace types = containerd::v1::types;

struct containerdInspector::client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<containers::Containers::Stub> containers;
  std::unique_ptr<tasks::Tasks::Stub> tasks;
};

namespace {

// Both calls of one inspection and their answers. Shared with gRPC's callbacks, so it outlives
// the calls whatever happens to the coroutine that made them.
struct exchange {
  grpc::ClientContext containerContext, taskContext;
  containers::GetContainerRequest containerRequest;
  containers::GetContainerResponse containerReply;
  grpc::Status containerStatus;
  tasks::GetRequest taskRequest;
  tasks::GetResponse taskReply;
  grpc::Status taskStatus;
  std::atomic<int> pending{2};
};

// Starts both calls; completes on the caller's executor once both have answered.
template <class Token>
auto bothAnswered(containerdInspector::client& c, std::shared_ptr<exchange> x, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&c, x](auto handler) {
        using handlerType = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<std::optional<handlerType>>(std::move(handler));
        // Runs on a gRPC thread: nothing there but the hand-over.
        auto answered = [x, h, ex]() {
          if (x->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
          asio::post(ex, [h]() {
            handlerType done = std::move(**h);
            h->reset();
            std::move(done)();
          });
        };
        c.containers->async()->Get(&x->containerContext, &x->containerRequest,
                                   &x->containerReply, [x, answered](grpc::Status s) {
                                     x->containerStatus = std::move(s);
                                     answered();
                                   });
        c.tasks->async()->Get(&x->taskContext, &x->taskRequest, &x->taskReply,
                              [x, answered](grpc::Status s) {
                                x->taskStatus = std::move(s);
                                answered();
                              });
      },
      token);
}

std::string_view codeWords(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "ok";
    case grpc::StatusCode::CANCELLED: return "cancelled";
    case grpc::StatusCode::UNKNOWN: return "unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "deadline exceeded";
    case grpc::StatusCode::NOT_FOUND: return "not found";
    case grpc::StatusCode::ALREADY_EXISTS: return "already exists";
    case grpc::StatusCode::PERMISSION_DENIED: return "permission denied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "resource exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "failed precondition";
    case grpc::StatusCode::ABORTED: return "aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "out of range";
    case grpc::StatusCode::UNIMPLEMENTED: return "unimplemented";
    case grpc::StatusCode::INTERNAL: return "internal";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    case grpc::StatusCode::DATA_LOSS: return "data loss";
    case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
    default: return "status";
  }
}

std::string statusText(const grpc::Status& s) {
  if (s.error_message().empty()) return std::string(codeWords(s.error_code()));
  return fmt::format("{}: {}", codeWords(s.error_code()), s.error_message());
}

// Whether the call never got an answer from containerd itself: it could not be reached, or
// did not answer in time.
bool unanswered(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAVAILABLE ||
         s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
         s.error_code() == grpc::StatusCode::CANCELLED;
}

bool running(types::Status s) {
  return s == types::RUNNING || s == types::PAUSED || s == types::PAUSING;
}

}  // namespace

containerdInspector::containerdInspector(std::string socketPath, std::string ns,
                                         std::chrono::milliseconds limit)
    : socketPath_(std::move(socketPath)), ns_(std::move(ns)), limit_(limit) {}

containerdInspector::~containerdInspector() = default;

containerdInspector::client& containerdInspector::connected() {
  std::call_once(once_, [this] {
    grpc::ChannelArguments args;
    // A containerd that was down is asked again within a second of coming back, not after
    // gRPC's default backoff of up to two minutes; meanwhile calls fail at once.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // As for the HTTP engines, a reply's size is bounded by the time limit alone.
    args.SetMaxReceiveMessageSize(-1);
    auto c = std::make_unique<client>();
    c->channel = grpc::CreateCustomChannel("unix:" + socketPath_,
                                           grpc::InsecureChannelCredentials(), args);
    c->containers = containers::Containers::NewStub(c->channel);
    c->tasks = tasks::Tasks::NewStub(c->channel);
    client_ = std::move(c);
  });
  return *client_;
}

asio::awaitable<common::result<inspectAnswer>> containerdInspector::annotation(
    std::string containerId, std::string key) {
  std::string shortId = containerId.substr(0, 12);
  auto x = std::make_shared<exchange>();
  auto deadline = std::chrono::system_clock::now() + limit_;
  for (grpc::ClientContext* ctx : {&x->containerContext, &x->taskContext}) {
    ctx->set_deadline(deadline);
    ctx->AddMetadata("containerd-namespace", ns_);
  }
  x->containerRequest.set_id(containerId);
  x->taskRequest.set_container_id(containerId);
  co_await bothAnswered(connected(), x, asio::use_awaitable);

  auto noAnswer = [&](std::string_view service, const grpc::Status& s) {
    return common::failure{fmt::format("containerd inspect failed for {}: unix {} (namespace {}), "
                                       "{} service: {}",
                                       shortId, socketPath_, ns_, service, statusText(s))};
  };
  auto refusedBy = [&](std::string_view service, const grpc::Status& s) {
    return common::failure{fmt::format("containerd inspect returned {} for {}: {} service: {}",
                                       codeWords(s.error_code()), shortId, service,
                                       s.error_message())};
  };
  if (!x->containerStatus.ok()) {
    if (unanswered(x->containerStatus)) co_return noAnswer("containers", x->containerStatus);
    co_return refusedBy("containers", x->containerStatus);
  }
  std::int64_t pid = 0;
  if (x->taskStatus.ok()) {
    const types::Process& p = x->taskReply.process();
    if (running(p.status())) pid = p.pid();
  } else if (x->taskStatus.error_code() != grpc::StatusCode::NOT_FOUND) {
    // Without a task the container is not running; any other failure leaves that unknown.
    if (unanswered(x->taskStatus)) co_return noAnswer("tasks", x->taskStatus);
    co_return refusedBy("tasks", x->taskStatus);
  }

  const containers::Container& c = x->containerReply.container();
  for (const auto& label : c.labels())
    if (label.key() == kCriKindLabel && label.value() == kCriSandboxKind)
      co_return inspectAnswer{{}, pid, true};
  if (!c.has_spec())
    co_return common::failure{fmt::format("{} {} carries no {} annotation",
                                          kContainerdSpecForm.noun, shortId, key)};
  auto answer = annotationFromDocument(c.spec().value(), shortId, key, kContainerdSpecForm);
  if (!answer) co_return answer;
  answer->statePid = pid;
  co_return answer;
}

}  // namespace gate
