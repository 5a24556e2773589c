#pragma once

// Automatic plugin updates: installed plugins whose update policy is "auto" are brought to the
// release their marketplace's index records (or, for plugins installed straight from an https
// or npm source, to what that source serves now). A new release is activated only when it
// changes nothing the user agreed to; any other is counted as needing confirmation and its
// staging is discarded.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "management/management_error.hpp"
#include "management/management_state.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/http_server.hpp"

namespace velmor::management {

struct PluginAutoUpdateSummary {
  std::uint64_t activated = 0;
  std::uint64_t confirmation_required = 0;
};

// One run over the library under the state's capability directory. Candidates whose new
// release cannot be staged are skipped; library, registry and activation failures end the run.
boost::asio::awaitable<support::Result<PluginAutoUpdateSummary>>
apply_safe_automatic_plugin_updates(ManagementState state);

// Runs at once, then every `interval`; a run that overruns is followed at once by the missed
// ones (never overlapping). A run that activated a release is followed by a catalogue
// re-report. Failures are dropped. Runs until dropped.
boost::asio::awaitable<void> plugin_auto_update_loop(ManagementState state,
                                                     std::shared_ptr<const support::Clock> clock,
                                                     std::chrono::milliseconds interval);

// POST "/capability-manager/plugins/auto-update" (the token already checked): 200
// {"activated":n,"confirmation_required":n}, or 500 "plugin_auto_update_failed".
boost::asio::awaitable<std::expected<support::http::ServerResponse, ManagementError>>
run_plugin_auto_update(ManagementState state);

}  // namespace velmor::management
