/*
 * Runs a worker as a child process and exchanges one JSON message per line with it over its
 * standard input and output. `start` prepares the agent directory, spawns the child and hands out
 * a `PiWorker` only after the first line proves to be a valid ready message within the time limit.
 * After that, sending and reading use separate pipes. A line that cannot be decoded comes back
 * from `next_message` as a value, so the caller decides what follows. The child belongs to the
 * worker object, and dropping that object kills the child's process group.
 */
#include "engines/pi_worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/child_process.hpp"
#include "engines/process_tree.hpp"
#include "protocol/engine_catalog.hpp"
#include "support/fs.hpp"
#include "support/line_reader.hpp"
#include "support/log.hpp"
#include "support/process_async.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::Error;
using support::fail;

struct PiWorker::Impl {
  Impl(support::process::Child c, asio::posix::stream_descriptor in,
       asio::posix::stream_descriptor out, std::chrono::milliseconds stall_limit)
      : child(std::move(c)),
        stdin_stream(std::move(in)),
        reader(std::move(out), 8192),
        write_stall_limit(stall_limit) {}

  // Declared first so that it is destroyed last: the pipes close before the group is killed.
  support::process::Child child;
  asio::posix::stream_descriptor stdin_stream;
  support::LineReader reader;
  std::chrono::milliseconds write_stall_limit;
};

namespace {

// A duration as the ready error shows it: "60s", "250ms", "1.5s".
std::string format_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives 1000 + 50, "1050", then
  // "050", then "05", and so "1.05s". The remainder is not zero here, so the trimming loop stops
  // at a digit.
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

support::Status prepare_agent_directory(const support::Uuid& host_id) {
  // The directory sits in a possibly shared temporary directory under a predictable name, and the
  // agent loads its settings from it: it must be ours alone before the worker starts.
  // velmor-pi/<host>: both levels are ours.
  if (auto ready = support::fs::ensure_private_directory(worker_pi_coding_agent_dir(host_id), 2);
      !ready) {
    return fail(std::move(ready.error()).context("prepare Pi worker agent directory"));
  }
  return {};
}

template <typename Json>
std::optional<std::string> encode_line(const Json& message) {
  try {
    // Without indentation `dump` writes no raw line break and escapes those inside strings, so the
    // appended one is the only one in the line.
    return message.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

// Wrapped so that the race with the deadline keeps the line's own variant intact.
asio::awaitable<std::optional<WorkerLine>> first_line(PiWorker& worker) {
  co_return co_await worker.next_message();
}

}  // namespace

PiWorker::PiWorker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where `Impl` is complete, as its deletion requires. A move passes on only the
// pointer, so the streams stay at their address; a moved-from worker has no `Impl` and must not be
// used.
PiWorker::PiWorker(PiWorker&&) noexcept = default;
PiWorker& PiWorker::operator=(PiWorker&&) noexcept = default;
PiWorker::~PiWorker() = default;

asio::awaitable<support::Result<PiWorker::Started>> PiWorker::start(PiWorkerOptions options) {
  if (auto status = prepare_agent_directory(options.host_id); !status) {
    co_return fail(std::move(status.error()).context("start Pi worker"));
  }
  auto command = child_command(options.worker_command, ChildEnvironment::Worker{options.host_id});
  // The worker leads its own process group, so the kill on drop also reaches the children it
  // started in that group. Its standard error goes to the daemon's own.
  command.arg(options.worker_script)
      .new_process_group()
      .stdin_mode(support::process::Stdio::pipe)
      .stdout_mode(support::process::Stdio::pipe)
      .stderr_mode(support::process::Stdio::inherit)
      .kill_on_drop(support::process::KillOnDrop::group);
  auto spawned = command.spawn();
  if (!spawned) co_return fail(Error(spawned.error().message()).context("start Pi worker"));

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  // The limit starts after the spawn, so preparing the directory does not count against it.
  deadline.expires_after(options.ready_timeout);

  auto in = spawned->take_stdin();
  if (!in) co_return fail("Pi worker stdin");
  auto out = spawned->take_stdout();
  if (!out) co_return fail("Pi worker stdout");
  // The child passes from `spawned` to `worker` here; until then a failed return drops `spawned`,
  // with the same kill of the group.
  PiWorker worker(std::make_unique<Impl>(
      std::move(*spawned), support::process::pipe_stream(executor, std::move(in)),
      support::process::pipe_stream(executor, std::move(out)), options.write_stall_limit));

  // From here on every failure drops `worker`, which kills the child.
  auto first = co_await (first_line(worker) || deadline.async_wait(asio::use_awaitable));
  // Index 1 means the timer finished first, and the pending read has been cancelled.
  if (first.index() == 1) {
    co_return fail(worker_ready_timeout_text(options.ready_timeout));
  }
  // `first_line` returns a value in every case, so the optional is never empty here.
  auto& line = *std::get<0>(first);
  if (std::holds_alternative<WorkerEndOfOutput>(line)) {
    support::log_event(options.host_id, "worker_exited", "error", std::nullopt, "before_ready");
    co_return fail("Pi worker exited before ready");
  }
  if (auto* error = std::get_if<Error>(&line)) co_return fail(std::move(*error));
  // The very first line has to be the ready message. An invalid line and a valid message of
  // another type both leave `ready` null and end in the same error.
  const auto* message = std::get_if<protocol::WorkerToHostMessage>(&line);
  const auto* ready =
      message ? std::get_if<protocol::worker_message::Ready>(&message->message) : nullptr;
  if (ready == nullptr || ready->protocol_version != 1 || ready->request_id != "ready") {
    co_return fail("Pi worker sent an invalid ready message");
  }
  nlohmann::json catalog;
  try {
    catalog = protocol::engine_catalog(ready->catalog);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(Error(e.what()).context("encode the Pi worker's engine catalogue"));
  }
  // Moving the worker into the result keeps the child alive past this return.
  co_return Started{std::move(worker), std::move(catalog)};
}

namespace {

// A worker that stops reading would otherwise hold the write, and with it the Run and its
// slot, for ever: each part of the line must be taken within the stall limit.
asio::awaitable<support::Status> write_line(asio::posix::stream_descriptor& stream,
                                            std::optional<std::string> line,
                                            std::chrono::milliseconds stall_limit) {
  // `encode_line` reports bad text as an absent line, so both `send` overloads fail here with one
  // error, before any byte is written.
  if (!line) co_return fail("encode message for the Pi worker: text is not valid UTF-8");
  asio::steady_timer stalled(co_await asio::this_coro::executor);
  std::size_t written = 0;
  while (written < line->size()) {
    // Each part gets the full limit anew. A line of 100,000 bytes taken as 65,536 and then 34,464
    // may take nearly twice the limit in all, while a worker that takes nothing fails after one.
    stalled.expires_after(stall_limit);
    // With `as_tuple` a failed write completes normally and ends the race. If it threw instead,
    // `||` would go on waiting for the timer and the failure would be reported as a stall.
    auto writing =
        stream.async_write_some(asio::buffer(*line) + written, asio::as_tuple(asio::use_awaitable));
    auto waiting = stalled.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(writing) || std::move(waiting);
    const auto first = co_await std::move(race);
    if (first.index() == 1) {
      co_return fail(Error("the worker took no byte for " + format_limit(stall_limit))
                         .context("write to Pi worker"));
    }
    auto [ec, n] = std::get<0>(first);
    // Without this `written` would not advance and the loop could spin for ever.
    if (!ec && n == 0) ec = asio::error::eof;  // a write that accepts nothing
    if (ec) co_return fail(Error(ec.message()).context("write to Pi worker"));
    written += n;
  }
  co_return support::Status{};
}

}  // namespace

// Not a coroutine itself: the message is encoded during the call, so it need not outlive it, but
// the worker must outlive the returned awaitable. Have one send in progress at a time, since a
// line may go out in several parts and two would mix. After a failure part of a line may already
// be in the pipe, and another message would run on from it.
asio::awaitable<support::Status> PiWorker::send(const nlohmann::json& message) {
  return write_line(impl_->stdin_stream, encode_line(message), impl_->write_stall_limit);
}

asio::awaitable<support::Status> PiWorker::send(const nlohmann::ordered_json& message) {
  return write_line(impl_->stdin_stream, encode_line(message), impl_->write_stall_limit);
}

asio::awaitable<support::Status> PiWorker::cancel_run(std::string_view run_id) {
  // The temporary message is fine here because `send` encodes it before returning.
  return send(cancel_run_message(run_id));
}

// Read failures are returned as an `Error` value, not thrown. Lines that are over the limit, not
// UTF-8 or not a known message all become `WorkerInvalidLine`, without their text.
asio::awaitable<WorkerLine> PiWorker::next_message() {
  auto read = co_await impl_->reader.read_line(WORKER_LINE_LIMIT);
  switch (read.outcome) {
    case support::LineReader::Outcome::end:
      co_return WorkerEndOfOutput{};
    case support::LineReader::Outcome::error:
      co_return Error(read.error.message()).context("read Pi worker output");
    case support::LineReader::Outcome::too_long:
      co_return WorkerInvalidLine{};
    case support::LineReader::Outcome::line:
      break;
  }
  if (!support::utf8::is_valid(read.text)) co_return WorkerInvalidLine{};
  auto message = protocol::WorkerToHostMessage::deserialize(support::utf8::trim(read.text));
  if (!message) co_return WorkerInvalidLine{};
  co_return std::move(*message);
}

// Works on the child through a reference, so the worker must stay alive until this completes.
asio::awaitable<void> PiWorker::stop() { co_await stop_process_tree(impl_->child, STOP_GRACE); }

bool PiWorker::has_exited() const { return impl_->child.has_exited(); }

std::optional<pid_t> PiWorker::pid() const { return impl_->child.id(); }

// Shows the configured limit, not the time that passed: 60,000 ms reads "within 60s".
std::string worker_ready_timeout_text(std::chrono::milliseconds limit) {
  return "Pi worker did not report ready within " + format_limit(limit) +
         "; check the worker binary and its runtime on this machine";
}

// The run id doubles as the request id.
nlohmann::json cancel_run_message(std::string_view run_id) {
  // nlohmann::json keeps keys in byte order, which is the order the line is written in.
  return {{"message_type", "cancel_run"},
          {"protocol_version", 1},
          {"request_id", run_id},
          {"run_id", run_id}};
}

}  // namespace velmor::engines
