/*
 * Carries live frames from the sink's callers to the server through one bounded queue and one
 * forwarding coroutine. An offer pushes into the queue and returns; the forwarder pops frames in
 * order, connects when a frame needs it, then serializes and sends. Both halves share the queue
 * and close it differently: the sink lets it drain, while the forwarder's end also discards what
 * is left. Connection trouble costs frames, not the callers' time.
 */
#include "runs/live_presentation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "support/bounded_queue.hpp"
#include "support/websocket.hpp"

namespace velmor::runs {

namespace asio = boost::asio;
using FrameQueue = support::BoundedQueue<RuntimeLiveFrame>;

namespace {

// The ordered JSON type keeps insertion order, which puts "type" first; the plain type would sort
// the keys.
nlohmann::ordered_json frame_json(const RunProgressFrame& frame) {
  nlohmann::ordered_json out;
  out["type"] = "run_progress";
  out["host_id"] = frame.host_id.to_string();
  out["run_id"] = frame.run_id.to_string();
  out["stage"] = std::string(protocol::wire_name(frame.stage));
  if (frame.tool_name) out["tool_name"] = *frame.tool_name;
  return out;
}

nlohmann::ordered_json frame_json(const RunTextDeltaFrame& frame) {
  nlohmann::ordered_json out;
  out["type"] = "run_text_delta";
  out["host_id"] = frame.host_id.to_string();
  out["run_id"] = frame.run_id.to_string();
  out["sequence"] = frame.sequence;
  if (frame.message_id) out["message_id"] = frame.message_id->to_string();
  out["delta"] = frame.delta;
  return out;
}

// Ends the forwarder's side of the queue however the forwarder ends (finished or dropped with
// the runtime): later offers are refused instead of filling a queue nobody drains.
struct ReceiverGuard {
  std::shared_ptr<FrameQueue> queue;
  ~ReceiverGuard() { queue->close_and_clear(); }
};

asio::awaitable<void> forward(std::string url, std::string bearer, std::shared_ptr<FrameQueue> queue,
                              LiveFrameOptions options) {
  ReceiverGuard guard{queue};
  const std::string authorization = "Bearer " + bearer;
  const bool authorization_valid = support::websocket::valid_header_value(authorization);
  std::optional<support::websocket::Connection> connection;
  // Set to now so that the first frame may connect at once.
  auto retry_at = std::chrono::steady_clock::now();

  while (auto frame = co_await queue->pop()) {
    if (!connection) {
      // The frame is already popped, so skipping it drops it. Draining during the pause keeps old
      // frames from piling up. With the default delay, after a failure at 10 s the frames popped
      // before 12 s are lost, and the next one tries to connect.
      if (std::chrono::steady_clock::now() < retry_at) continue;
      // A bearer that cannot be sent will never work; no point in delaying the next frame.
      if (!authorization_valid) continue;
      support::websocket::ConnectOptions connect;
      connect.url = url;
      connect.headers.push_back({"Authorization", authorization});
      connect.timeout = options.connect_timeout;
      auto opened = co_await support::websocket::Connection::connect(std::move(connect));
      if (!opened) {
        // Counted from the end of the attempt, so one that used up its whole timeout is still
        // followed by a pause. The frame that caused the attempt is lost too.
        retry_at = std::chrono::steady_clock::now() + options.retry_delay;
        continue;
      }
      connection.emplace(std::move(*opened));
    }
    auto text = serialize_frame(*frame);
    // Only this frame is dropped; the connection stays open for the next one.
    if (!text) continue;
    auto sent = co_await connection->send_text(*text, options.send_timeout);
    if (!sent) {
      // An empty optional sends a later frame through the connecting branch again, once the delay
      // is over.
      connection.reset();
      retry_at = std::chrono::steady_clock::now() + options.retry_delay;
    }
  }
}

}  // namespace

// Shared by the copies of the sink, so its destructor runs once. It cannot be copied, because a
// second owner would close the queue while sinks still use it. The forwarder holds the queue and
// not this object; otherwise the destructor would never run and the forwarder would wait on.
struct LivePresentationSink::Sender {
  explicit Sender(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // The last copy of the sink going away ends the forwarder once it has drained the queue.
  ~Sender() { queue->close(); }
  std::shared_ptr<FrameQueue> queue;
};

support::Result<std::string> serialize_frame(const RuntimeLiveFrame& frame) {
  const auto json = std::visit([](const auto& f) { return frame_json(f); }, frame);
  try {
    // dump() throws on invalid UTF-8, for example a delta cut inside a multi-byte character.
    // Returning an error instead keeps the exception from ending the forwarder.
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return support::fail(std::string("serialize live frame: ") + e.what());
  }
}

std::string live_stream_url(std::string_view server_url, const support::Uuid& host_id) {
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  return base + "/runtime/v1/stream?host_id=" + host_id.to_string();
}

LivePresentationSink LivePresentationSink::start(const asio::any_io_executor& executor,
                                                 std::string_view server_url,
                                                 const support::Uuid& host_id, std::string bearer,
                                                 LiveFrameOptions options) {
  auto queue = std::make_shared<FrameQueue>(options.capacity);
  asio::co_spawn(executor,
                 forward(live_stream_url(server_url, host_id), std::move(bearer), queue, options),
                 asio::detached);
  // Moves the local pointer, so it must come after the spawn above has taken its copy.
  return LivePresentationSink(std::make_shared<Sender>(std::move(queue)));
}

bool LivePresentationSink::offer(RuntimeLiveFrame frame) const {
  return sender_->queue->try_push(std::move(frame));
}

void LivePresentationSink::try_progress(const support::Uuid& host_id, const support::Uuid& run_id,
                                        protocol::RunProgressStage stage,
                                        std::optional<std::string> tool_name) const {
  (void)offer(RunProgressFrame{host_id, run_id, stage, std::move(tool_name)});
}

bool LivePresentationSink::try_delta(const support::Uuid& host_id, const support::Uuid& run_id,
                                     std::uint64_t sequence, std::optional<support::Uuid> message_id,
                                     std::string delta) const {
  return offer(RunTextDeltaFrame{host_id, run_id, sequence, message_id, std::move(delta)});
}

// Leaves out the frame that the forwarder has popped and may still be sending.
std::size_t LivePresentationSink::queued() const { return sender_->queue->size(); }

}  // namespace velmor::runs
