#pragma once

// The run slots: each slot keeps a Pi worker, waits for a healthy heartbeat, lets pending
// terminal records go out, claims one Run, executes it and stores its terminal record, then
// pauses and claims again. All slots share one stop flag.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "engines/pi_worker.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "runs/artifact_store.hpp"
#include "runs/heartbeat.hpp"
#include "runs/live_presentation.hpp"
#include "runs/run_input.hpp"
#include "runs/server_config.hpp"
#include "runs/session_locks.hpp"
#include "runs/terminal_delivery.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/stop_flag.hpp"
#include "support/uuid.hpp"

namespace velmor::run_loop {

// Waits and bounds of the slots; the defaults are the real ones, tests shrink them.
struct RunLoopTiming {
  // Every pause of a slot (back-off, idle pauses) is a sleep on this clock.
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
  // The pause while the heartbeat is unacknowledged and after a failed worker restart.
  std::chrono::milliseconds idle_pause{1'000};
  std::chrono::milliseconds claim_timeout{5'000};
  std::chrono::milliseconds cancellation_bound{5'000};
  std::chrono::milliseconds credits_timeout{25'000};
  runs::AttachmentDownloadBounds attachments;
  engines::PiRunTiming pi;
};

// The daemon's configuration as the slots use it. `server.bearer` is the host credential.
struct RunLoopArgs {
  runs::ServerConfig server;
  bool once = false;
  unsigned max_concurrent_runs = 4;
  std::shared_ptr<support::StopFlag> shutdown = std::make_shared<support::StopFlag>();
  // Where every terminal candidate goes; without it, storing one fails the slot.
  std::shared_ptr<runs::TerminalDelivery> terminal_delivery;
  engines::PiWorkerOptions worker;
  RunLoopTiming timing;
};

// One run slot. Everything but `worker`, `heartbeat`, `session_locks` and `management` is shared
// with the other slots; the worker is the slot's own, replaced in place when it is restarted.
struct RunLoop {
  std::shared_ptr<const RunLoopArgs> args;
  support::http::Client client;
  engines::EngineRegistry engine_registry;
  std::shared_ptr<capabilities::HostCapabilities> capabilities;
  std::shared_ptr<runs::ArtifactStore> artifacts;
  runs::LivePresentationSink live;
  engines::PiWorker worker;
  runs::HeartbeatReceiver heartbeat;
  std::shared_ptr<runs::SessionLockTable> session_locks = std::make_shared<runs::SessionLockTable>();
  std::optional<platform_mcp::ManagementAccess> management;
};

// Runs the slots (one in once mode or when `max_concurrent_runs` is 0, else that many) until
// every slot has ended. Slot 0 uses the prototype's worker; the further workers are started first,
// one after another, and a failed start is returned before any slot runs. A slot error (a slot
// that ends by an exception has failed too) is logged ("run_slot_failed") and recorded beside the
// stop flag, which stops the other slots at their next turn; once every slot has ended, the first
// error recorded there (a slot's, or a failed delivery worker's) is returned. Cancelled, it drops
// the slots where they stand and ends (with the cancellation) only once they have all ended.
boost::asio::awaitable<support::Status> run_concurrent(RunLoop prototype);

// One slot's loop: ends with success when it sees the stop flag (and in once mode after its first
// cycle that claimed no work or handled a Run), or with the error that ended it.
boost::asio::awaitable<support::Status> run(RunLoop& slot);

}  // namespace velmor::run_loop
