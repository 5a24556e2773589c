#pragma once

// Live presentation: best-effort frames (progress stages, assistant text deltas) streamed to the
// platform server over one WebSocket per daemon. Offering a frame never waits; frames are never
// retried nor stored.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/run_failure.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

struct RunProgressFrame {
  support::Uuid host_id;
  support::Uuid run_id;
  protocol::RunProgressStage stage = protocol::RunProgressStage::preparing;
  std::optional<std::string> tool_name;
};

struct RunTextDeltaFrame {
  support::Uuid host_id;
  support::Uuid run_id;
  std::uint64_t sequence = 0;
  std::optional<support::Uuid> message_id;
  std::string delta;
};

// Tagged by "type": "run_progress" or "run_text_delta".
using RuntimeLiveFrame = std::variant<RunProgressFrame, RunTextDeltaFrame>;

// The frame as compact JSON: "type" first, then the members in declaration order; absent
// optional members are left out. Fails only on text that is not valid UTF-8.
support::Result<std::string> serialize_frame(const RuntimeLiveFrame& frame);

// The server URL without trailing "/", its "https://" or "http://" prefix (exact, case-sensitive)
// turned into "wss://" or "ws://", then "/runtime/v1/stream?host_id=" and the host id.
std::string live_stream_url(std::string_view server_url, const support::Uuid& host_id);

struct LiveFrameOptions {
  std::size_t capacity = 128;
  // After a failed connection attempt or send, frames are dropped this long before the next try.
  std::chrono::milliseconds retry_delay{2'000};
  // Bound on resolving, connecting, TLS and the opening handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // Bound on sending one frame.
  std::chrono::milliseconds send_timeout{10'000};
};

// The sending half. Cheap to copy; copies share one queue. When the last copy is gone the
// forwarder sends what is queued, drops its connection and ends. Thread-safe.
class LivePresentationSink {
 public:
  // Creates the queue and spawns the forwarder on `executor`; returns at once. The forwarder
  // connects to the stream URL of `server_url` with "Authorization: Bearer <bearer>" when a frame
  // arrives and no connection is open.
  static LivePresentationSink start(const boost::asio::any_io_executor& executor,
                                    std::string_view server_url, const support::Uuid& host_id,
                                    std::string bearer, LiveFrameOptions options = {});

  // Offers a "run_progress" frame; dropped silently when the queue is full or the forwarder has
  // ended. Never blocks.
  void try_progress(const support::Uuid& host_id, const support::Uuid& run_id,
                    protocol::RunProgressStage stage, std::optional<std::string> tool_name) const;

  // Offers a "run_text_delta" frame; true when it was queued, false when it was dropped. Never
  // blocks.
  bool try_delta(const support::Uuid& host_id, const support::Uuid& run_id, std::uint64_t sequence,
                 std::optional<support::Uuid> message_id, std::string delta) const;

  // Frames waiting in the queue now (for diagnostics and tests).
  std::size_t queued() const;

  struct Sender;

 private:
  explicit LivePresentationSink(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
  bool offer(RuntimeLiveFrame frame) const;

  std::shared_ptr<Sender> sender_;
};

}  // namespace velmor::runs
