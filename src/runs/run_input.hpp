#pragma once

// A Run's input on disk: the scratch directory, the downloaded and verified attachments, and
// the JSON input handed to the engine.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "protocol/claim.hpp"
#include "runs/run_requests.hpp"
#include "runs/run_scratch.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/retry_gate.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// Attachment id -> the file holding its verified bytes.
using AttachmentPaths = std::map<support::Uuid, std::filesystem::path>;

// Bounds on one attachment download: the whole exchange, and the longest wait for a byte.
struct AttachmentDownloadBounds {
  std::chrono::milliseconds whole{300'000};
  std::chrono::milliseconds stall{60'000};
};

// For an input of kind "messages": creates <scratch>/input (0700, must not exist) and downloads
// every attachment, in order, into a new file input/<attachment id> (0600, created exclusively),
// streaming to the file while hashing, so memory does not grow with the attachment. A body that
// differs from the claimed size (refused as soon as it runs past it) or SHA-256 fails with
// "attachment bytes do not match claimed metadata" and its file is removed; a negative size or
// an attachment filed under another message fails with "invalid claimed attachment metadata"
// before any download. Transport failures and error statuses are logged as
// "attachment_download_failed". An input of kind "task" gives an empty map and touches nothing.
// A failure of the input directory or of one attachment is offered to `gate`, which may have
// that step tried again (a failed try leaves nothing behind); the first error it keeps ends the
// materialization, and files written before stay until the scratch directory goes.
boost::asio::awaitable<support::Result<AttachmentPaths>> materialize_run_input(
    const support::http::Client& client, const RunServerConfig& config,
    const protocol::ClaimedRun& run, const RunScratchDirectory& scratch,
    AttachmentDownloadBounds bounds = {}, support::RetryGate gate = {});

struct PreparedEngineInput {
  RunScratchDirectory scratch;
  nlohmann::json input;
};

// Creates the Run's scratch directory and builds the engine input: a task input as written, a
// messages input with its attachments materialized and projected for the worker. The creation
// of the scratch directory and each step of the materialization are offered to `gate` when they
// fail. On failure the scratch directory is removed (on the blocking pool) before the error is
// returned. Precondition: a support::Runtime exists.
boost::asio::awaitable<support::Result<PreparedEngineInput>> prepare_engine_input(
    const support::http::Client& client, const RunServerConfig& config,
    const protocol::ClaimedRun& run, AttachmentDownloadBounds bounds = {},
    support::RetryGate gate = {});

}  // namespace velmor::runs
