#include "runs/run_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runs/start_message.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/send_logged.hpp"

namespace velmor::runs {

namespace {

constexpr std::string_view kMismatch = "attachment bytes do not match claimed metadata";

// The bytes of one attachment as they arrive: counted against the claimed size, hashed and
// written to the file, never kept.
struct AttachmentSink {
  int fd;
  std::uint64_t expected;
  std::uint64_t received = 0;
  support::Sha256 hash;

  support::Status accept(std::string_view chunk) {
    if (chunk.size() > expected - received) return support::fail(std::string(kMismatch));
    received += chunk.size();
    hash.update(chunk);
    if (const int code = support::fs::write_all(fd, chunk); code != 0) {
      return support::fail(
          support::system_error("write", code).context("write materialized attachment"));
    }
    return {};
  }
};

// Creates the attachment's file exclusively, never through a link, private from the start.
support::Result<support::fs::Fd> create_attachment_file(const std::filesystem::path& path) {
  support::fs::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return support::fail(
        support::system_error(path.string(), errno).context("create materialized attachment"));
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    auto error =
        support::system_error(path.string(), errno).context("make materialized attachment private");
    // Created exclusively: a file left here would refuse the attachment's next try.
    ::unlink(path.c_str());
    return support::fail(std::move(error));
  }
  return fd;
}

// Creates <scratch>/input, private; a failure leaves nothing behind.
support::Result<std::filesystem::path> create_input_directory(const RunScratchDirectory& scratch) {
  auto input_dir = scratch.path() / "input";
  if (::mkdir(input_dir.c_str(), 0700) != 0) {
    return support::fail(support::system_error(input_dir.string(), errno)
                             .context("create attachment input directory"));
  }
  if (::chmod(input_dir.c_str(), 0700) != 0) {
    auto error = support::system_error(input_dir.string(), errno)
                     .context("make attachment input directory private");
    ::rmdir(input_dir.c_str());
    return support::fail(std::move(error));
  }
  return input_dir;
}

// One try at an attachment. `transfer_failed` tells whether its failure is the exchange's own (a
// transport failure or an error status), which its caller logs once it gives up.
boost::asio::awaitable<support::Status> download_attachment(
    const support::http::Client& client, const RunServerConfig& config, const support::Uuid& run_id,
    const protocol::RunInputAttachment& attachment, const std::filesystem::path& path,
    const AttachmentDownloadBounds& bounds, bool& transfer_failed) {
  transfer_failed = false;
  auto fd = create_attachment_file(path);
  if (!fd) co_return support::fail(std::move(fd.error()));

  auto request = run_request(config, run_id, "attachments/" + attachment.attachment_id.to_string());
  request.timeout = bounds.whole;
  auto sink = std::make_shared<AttachmentSink>(
      AttachmentSink{fd->get(), static_cast<std::uint64_t>(attachment.size_bytes)});
  bool head_received = false;
  support::http::DownloadSink handlers{
      [&head_received](const support::http::Response&) { head_received = true; },
      [sink](std::string_view chunk) { return sink->accept(chunk); }};
  // The sink refuses the first byte past the claimed size; the parser bound only keeps a
  // declared length far beyond it from being read at all.
  support::http::DownloadBounds limits{static_cast<std::uint64_t>(attachment.size_bytes) + 1,
                                       bounds.stall};
  auto response = co_await client.download(std::move(request), std::move(handlers), limits);

  support::Status outcome;
  if (response && !response->success()) {
    response = support::fail(support::http::status_error(response->status));
  }
  if (!response) {
    auto error = std::move(response.error());
    if (error.message().ends_with("response body is too large")) {
      // A declared length beyond the claimed size.
      outcome = support::fail(std::string(kMismatch));
    } else if (!head_received || error.kind() == support::ErrorKind::http_status) {
      transfer_failed = true;
      outcome = support::fail(std::move(error));
    } else if (error.message() == kMismatch || error.message() == "write materialized attachment") {
      outcome = support::fail(std::move(error));
    } else {
      outcome = support::fail(std::move(error).context("read attachment bytes"));
    }
  } else if (sink->received != static_cast<std::uint64_t>(attachment.size_bytes) ||
             sink->hash.finish_hex() != attachment.content_digest) {
    outcome = support::fail(std::string(kMismatch));
  }
  // Bytes that were not verified never stay behind as if they were the attachment.
  if (!outcome) ::unlink(path.c_str());
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<support::Result<AttachmentPaths>> materialize_run_input(
    const support::http::Client& client, const RunServerConfig& config,
    const protocol::ClaimedRun& run, const RunScratchDirectory& scratch,
    AttachmentDownloadBounds bounds, support::RetryGate gate) {
  AttachmentPaths paths;
  const auto* messages = std::get_if<protocol::RunInputMessages>(&run.input);
  if (messages == nullptr) co_return paths;

  auto creating =
      support::retry_through(gate, [&scratch] { return create_input_directory(scratch); });
  auto input_dir = co_await std::move(creating);
  if (!input_dir) co_return support::fail(std::move(input_dir.error()));

  // Every attachment's metadata is checked before the first download, so a bad claim costs no
  // transfer.
  for (const auto& message : messages->messages) {
    for (const auto& attachment : message.attachments) {
      if (attachment.message_id != message.message_id || attachment.size_bytes < 0) {
        co_return support::fail("invalid claimed attachment metadata");
      }
    }
  }

  // Each attachment is tried again on its own: those already verified stay as they are.
  for (const auto& message : messages->messages) {
    for (const auto& attachment : message.attachments) {
      auto path = *input_dir / attachment.attachment_id.to_string();
      bool transfer_failed = false;
      auto downloading = support::retry_through(gate, [&] {
        return download_attachment(client, config, run.run_id, attachment, path, bounds,
                                   transfer_failed);
      });
      auto done = co_await std::move(downloading);
      if (!done) {
        if (transfer_failed) {
          support::log_event(config.host_id, "attachment_download_failed", "error", run.run_id,
                             support::classify_request_error(done.error()));
        }
        co_return support::fail(std::move(done.error()));
      }
      paths.insert_or_assign(attachment.attachment_id, std::move(path));
    }
  }
  co_return paths;
}

boost::asio::awaitable<support::Result<PreparedEngineInput>> prepare_engine_input(
    const support::http::Client& client, const RunServerConfig& config,
    const protocol::ClaimedRun& run, AttachmentDownloadBounds bounds, support::RetryGate gate) {
  auto creating = support::retry_through(
      gate, [&] { return RunScratchDirectory::create(config.host_id, run.run_id); });
  auto scratch = co_await std::move(creating);
  if (!scratch) co_return support::fail(std::move(scratch.error()));

  support::Result<nlohmann::json> input = support::fail("serialize Run input");
  if (std::holds_alternative<protocol::RunInputTask>(run.input)) {
    input = protocol::write_run_input_value(run.input);
  } else {
    auto materializing = materialize_run_input(client, config, run, *scratch, bounds, gate);
    auto paths = co_await std::move(materializing);
    if (paths) {
      input = project_worker_input(run.input, *paths);
    } else {
      input = support::fail(std::move(paths.error()));
    }
  }
  if (!input) {
    auto removal = remove_run_scratch_directory(std::move(*scratch));
    co_await std::move(removal);
    co_return support::fail(std::move(input.error()));
  }
  co_return PreparedEngineInput{std::move(*scratch), std::move(*input)};
}

}  // namespace velmor::runs
