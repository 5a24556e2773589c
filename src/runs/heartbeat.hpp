#pragma once

// The heartbeat supervisor: tells the platform server every 15 s that this host is alive and
// publishes on a watch whether the server is acknowledging it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "runs/model_reports.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/watch.hpp"

namespace velmor::runs {

// The watch value. Run slots look only at `kind`; an engine notes `generation` when its Run
// starts and treats any later value with another generation as a lost heartbeat.
struct HeartbeatState {
  enum class Kind : std::uint8_t { healthy, unacknowledged };
  Kind kind = Kind::healthy;
  // 0 at start; one more each time the state turns unacknowledged; never reset.
  std::uint64_t generation = 0;

  static HeartbeatState healthy(std::uint64_t generation) { return {Kind::healthy, generation}; }
  static HeartbeatState unacknowledged(std::uint64_t generation) {
    return {Kind::unacknowledged, generation};
  }
  bool is_healthy() const { return kind == Kind::healthy; }
  friend bool operator==(const HeartbeatState&, const HeartbeatState&) = default;
};

using HeartbeatSender = support::WatchSender<HeartbeatState>;
using HeartbeatReceiver = support::WatchReceiver<HeartbeatState>;

// A new heartbeat watch holding healthy with generation 0.
inline std::pair<HeartbeatSender, HeartbeatReceiver> make_heartbeat_watch() {
  return support::make_watch(HeartbeatState::healthy(0));
}

struct HeartbeatTiming {
  // From the start of one attempt to the start of the next.
  std::chrono::milliseconds period{15'000};
  // Bound on one attempt: sending, waiting for the answer and reading its body.
  std::chrono::milliseconds bound{10'000};
  // Without an acknowledged attempt started this long ago, a failure turns the state
  // unacknowledged.
  std::chrono::milliseconds unacknowledged_after{60'000};
  // Bound on each models report request.
  std::chrono::milliseconds report_bound{60'000};
};

// Reads a heartbeat reply body: {"model_requests": [{"request_id", "engine_protocol"}, ...]};
// an absent list is empty, null is refused, unknown keys are ignored.
support::Result<std::vector<RuntimeHostModelClaim>> parse_heartbeat_response(std::string_view body);

// The heartbeat request body: host_id, then name when a display name is given.
std::string heartbeat_body(const HeartbeatConfig& config);

// One heartbeat: POST /runtime/v1/heartbeat bounded by `bound`. 204 acknowledges with no model
// requests, another 2xx with the reply's model requests. A transport error or error status
// (logged as "heartbeat_failed"), the bound (abandoned, logged nothing), or an unreadable reply
// fails it. `config` and `client` must outlive the await.
boost::asio::awaitable<support::Result<std::vector<RuntimeHostModelClaim>>> heartbeat(
    const HeartbeatConfig& config, const support::http::Client& client,
    std::chrono::milliseconds bound = std::chrono::seconds(10));

// Runs the heartbeat loop forever (until the task is cancelled): an attempt every
// `timing.period`, publishing state changes on `sender`, and spawning one detached models report
// task per model request of a reply, on the executor the supervisor runs on.
boost::asio::awaitable<void> supervise_heartbeat(
    HeartbeatConfig config, support::http::Client client, HeartbeatSender sender,
    NativeEngineLookup engines,
    std::shared_ptr<const support::Clock> clock = support::steady_clock(),
    HeartbeatTiming timing = {});

}  // namespace velmor::runs
