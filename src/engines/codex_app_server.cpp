/*
 * Drives a child process over its pipes, one JSON message per line. A spawned reader task turns
 * the child's stdout into parsed items on a bounded channel, and a second task throws its stderr
 * away so that the child does not block on it. next() takes items from that channel, and request()
 * calls next() in a loop until the answer with its id comes, so the two must not wait at the same
 * time. An error item is the last one the reader sends; State remembers it so that later calls
 * fail at once instead of waiting.
 */
#include "engines/codex_app_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "engines/process_tree.hpp"
#include "engines/spawned_task.hpp"
#include "protocol/wire.hpp"
#include "support/process_async.hpp"

namespace velmor::engines::codex {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using support::process::KillOnDrop;
using support::process::Stdio;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr int kMethodNotFound = -32601;
constexpr std::string_view kInteractiveRefusal =
    "Interactive requests are not supported by this client";

using Incoming = std::variant<json, Error>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            std::shared_ptr<Incoming>)>;

// A response has an id but no method, a notification a method but no id; a request has both. On a
// value that is not an object contains() is false.
bool is_request(const json& message) {
  return message.contains("method") && message.contains("id");
}

// Hands one item to the Run, waiting while the queue is full; false once the Run is gone.
asio::awaitable<bool> deliver(Channel& channel, Incoming item) {
  // A full channel suspends the reader here, so it stops reading, and the child's own writes block
  // once the pipe is full too.
  auto [ec] = co_await channel.async_send(boost::system::error_code{},
                                          std::make_shared<Incoming>(std::move(item)),
                                          asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Reads the app-server's lines into the channel until the output ends or breaks the framing.
asio::awaitable<void> read_output(std::shared_ptr<asio::posix::stream_descriptor> stream,
                                  std::shared_ptr<Channel> channel) {
  std::string buffer;  // bytes read and not yet handed on
  std::array<char, kReadChunk> chunk{};
  // Bytes before this offset are known to hold no line feed, so a long line arriving in pieces is
  // searched once: after 8192 bytes without one the next search starts at 8192. It must go back to
  // 0 when a line is cut from the front.
  std::size_t scanned = 0;
  while (true) {
    const auto feed = buffer.find('\n', scanned);
    if (feed != std::string::npos) {
      // feed is an index, so feed + 1 is the line's length: a line feed at index 1,048,575 just
      // fits, one at 1,048,576 is over the bound.
      if (feed + 1 > APP_SERVER_LINE_BOUND) break;
      // Values nested deeper than the strict reader's bound are dropped, never refused: nothing
      // the Run reads lies that deep, and nothing later recurses past the bound.
      auto value =
          protocol::wire::parse_value_dropping_deep(std::string_view(buffer).substr(0, feed));
      if (!value) break;
      // The parsed value owns its strings, so the line may go now, but not before the parse.
      buffer.erase(0, feed + 1);
      scanned = 0;
      auto delivering = deliver(*channel, std::move(*value));
      // A closed channel has no receiver left, so the reader ends without a closing error.
      if (!co_await std::move(delivering)) co_return;
      continue;
    }
    scanned = buffer.size();
    if (buffer.size() >= APP_SERVER_LINE_BOUND) break;  // no room left for a line feed
    // Leaves room for one byte past the bound: with 1,048,575 bytes held it is 2. The check above
    // keeps it from reaching 0.
    const auto room = std::min(chunk.size(), APP_SERVER_LINE_BOUND + 1 - buffer.size());
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk.data(), room),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk.data(), n);
    if (ec) {
      if (n > 0) continue;  // look at what came with the error first
      // A last line cut off by the end of the output is a framing fault, not a lost peer.
      const bool cut_off = ec == asio::error::eof && !buffer.empty();
      auto delivering = deliver(*channel, cut_off ? Error::protocol() : Error::transport());
      co_await std::move(delivering);
      co_return;
    }
  }
  // An over-long line or one that does not parse ends the reading for good; lines already
  // delivered stay in the channel ahead of this error.
  auto delivering = deliver(*channel, Error::protocol());
  co_await std::move(delivering);
}

// Keeps the error pipe from filling; nothing of it is kept.
asio::awaitable<void> drain(std::shared_ptr<asio::posix::stream_descriptor> stream) {
  std::array<char, kReadChunk> chunk{};
  while (true) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

// Checks the type of each member before reading it, since get and get_ref throw on a mismatch; a
// malformed error thus answers false.
bool Error::missing_session(std::string_view thread_id) const {
  if (kind != Kind::response || !error.is_object()) return false;
  const auto code = error.find("code");
  const auto message = error.find("message");
  if (code == error.end() || !code->is_number_integer() || code->get<std::int64_t>() != -32600) {
    return false;
  }
  if (message == error.end() || !message->is_string()) return false;
  const auto& text = message->get_ref<const std::string&>();
  const std::string id(thread_id);
  // The whole text must match, not just its start: an error about thread t10 must not pass for t1.
  return text == "no rollout found for thread id " + id || text == "thread not found: " + id;
}

Result<json> response_result(const json& message) {
  const auto result = message.find("result");
  const auto error = message.find("error");
  const bool has_result = result != message.end();
  const bool has_error = error != message.end();
  // Equal flags mean both or neither. Presence counts, not the value, so a "result" of null is
  // still a result.
  if (has_result == has_error) return std::unexpected(Error::protocol());
  if (has_error) return std::unexpected(Error::response(*error));
  return *result;
}

// Lives on the heap, so the child and the stream keep their address when the AppServer moves. The
// two tasks own shared pointers to their pipe and the channel, not to State, so they do not depend
// on it still being there.
struct AppServer::State {
  support::process::Child child;
  asio::posix::stream_descriptor stdin_stream;
  std::shared_ptr<Channel> incoming;
  SpawnedTask reader;
  SpawnedTask stderr_drain;
  // The reader's last item was an error: it has ended and nothing more will come.
  bool reader_ended = false;

  State(support::process::Child c, asio::posix::stream_descriptor in)
      : child(std::move(c)), stdin_stream(std::move(in)) {}
};

std::expected<AppServer, std::error_code> AppServer::spawn(support::process::Command builder,
                                                           const asio::any_io_executor& executor) {
  builder.arg("app-server")
      .arg("--listen")
      .arg("stdio://")
      .stdin_mode(Stdio::pipe)
      .stdout_mode(Stdio::pipe)
      .stderr_mode(Stdio::pipe)
      .new_process_group()
      .kill_on_drop(KillOnDrop::process);
  auto child = builder.spawn();
  if (!child) return std::unexpected(child.error());
  // The pipe ends are taken while this handle still owns the child; it is moved into State below.
  auto out = std::make_shared<asio::posix::stream_descriptor>(
      support::process::pipe_stream(executor, child->take_stdout()));
  auto err = std::make_shared<asio::posix::stream_descriptor>(
      support::process::pipe_stream(executor, child->take_stderr()));
  auto in = support::process::pipe_stream(executor, child->take_stdin());
  auto state = std::make_unique<State>(std::move(*child), std::move(in));
  // The channel must exist before the reader starts, as the reader gets its own pointer to it.
  state->incoming = std::make_shared<Channel>(executor, APP_SERVER_QUEUE);
  state->reader = SpawnedTask(executor, read_output(out, state->incoming));
  state->stderr_drain = SpawnedTask(executor, drain(err));
  return AppServer(std::move(state));
}

AppServer::AppServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
AppServer::AppServer(AppServer&&) noexcept = default;
AppServer& AppServer::operator=(AppServer&&) noexcept = default;

// A moved-from AppServer has no state and so nothing to close.
AppServer::~AppServer() {
  // The reader then finds nobody to hand its lines to and ends; the child is killed by its
  // handle, which ends the drain.
  if (state_) state_->incoming->close();
}

// Dereferences state_ unchecked, as write(), next() and shutdown() do: after a move the old object
// may only be destroyed or assigned to.
std::optional<pid_t> AppServer::pid() const { return state_->child.id(); }

asio::awaitable<Result<void>> AppServer::write(json message) {
  // A part the reader dropped, sent back in a message, would not even be JSON.
  if (!protocol::wire::nests_within(message, protocol::wire::kMaxDepth)) {
    co_return std::unexpected(Error::protocol());
  }
  std::string line;
  try {
    // Without an indent argument dump() writes no line breaks and escapes those inside strings, so
    // the line feed added below is the only one. It throws on strings that are not valid UTF-8.
    line = message.dump();
  } catch (const json::exception&) {
    co_return std::unexpected(Error::protocol());
  }
  line.push_back('\n');
  // line is a local of this coroutine, so it outlives the write, which completes once the whole
  // line is out or an error stops it.
  auto [ec, n] = co_await asio::async_write(state_->stdin_stream, asio::buffer(line),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec || n != line.size()) co_return std::unexpected(Error::transport());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AppServer::send(std::string method) {
  auto writing = write(json{{"method", std::move(method)}});
  co_return co_await std::move(writing);
}

asio::awaitable<Result<json>> AppServer::next() {
  // The channel stays open after the reader's last item, so another receive would wait without
  // end. A cut-off line therefore gives protocol once and transport from then on.
  if (state_->reader_ended) co_return std::unexpected(Error::transport());
  auto [ec, item] = co_await state_->incoming->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !item) co_return std::unexpected(Error::transport());
  if (auto* error = std::get_if<Error>(item.get())) {
    state_->reader_ended = true;
    co_return std::unexpected(std::move(*error));
  }
  auto& message = std::get<json>(*item);
  // A line such as [1] is valid JSON and the reader goes on after it, so reader_ended stays false
  // and just this call fails.
  if (!message.is_object()) co_return std::unexpected(Error::protocol());
  if (is_request(message)) {
    // The id goes back as it came, number or string, so that the app-server can match the refusal
    // to its request. If the refusal cannot be written, that error is reported instead of
    // interactive_request.
    const json refusal = {
        {"error", {{"code", kMethodNotFound}, {"message", kInteractiveRefusal}}},
        {"id", message["id"]}};
    auto writing = write(refusal);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::unexpected(Error::interactive_request());
  }
  co_return std::move(message);
}

asio::awaitable<Result<json>> AppServer::request(std::string method, json params,
                                                 std::chrono::milliseconds limit) {
  // Incremented first, so the first request of a fresh AppServer has id 1.
  const auto id = ++next_id;
  // Captures by reference, which holds because the race below is awaited before this frame ends.
  auto exchange = [&]() -> asio::awaitable<Result<json>> {
    auto writing = write(json{{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
    if (auto written = co_await std::move(writing); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
    while (true) {
      auto reading = next();
      auto message = co_await std::move(reading);
      if (!message) co_return message;
      // next() has already turned away messages with both id and method, so an id here marks a
      // response.
      const auto answer = message->find("id");
      if (answer != message->end()) {
        // The id must match in type too: "1" and -1 are refused. A late answer to an earlier
        // request that ran out of time also ends here with protocol.
        if (!answer->is_number_unsigned() || answer->get<std::uint64_t>() != id) {
          co_return std::unexpected(Error::protocol());
        }
        co_return response_result(*message);
      }
      const auto notification = message->find("method");
      if (notification == message->end() || !notification->is_string()) {
        co_return std::unexpected(Error::protocol());
      }
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // Whichever ends first cancels the other. An error Result is an ordinary return value, so it
  // wins the race as well. The limit spans the write and the waiting, and notifications do not
  // extend it.
  auto race = exchange() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::unexpected(Error::transport());
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<void>> AppServer::initialize(std::chrono::milliseconds limit) {
  auto requesting =
      request("initialize", {{"clientInfo", {{"name", "velmor"}, {"version", "0.1.0"}}}}, limit);
  // Only the success of the answer matters; its content is dropped. "initialized" must wait for
  // it, and limit does not cover that second write.
  if (auto answered = co_await std::move(requesting); !answered) {
    co_return std::unexpected(std::move(answered.error()));
  }
  auto sending = send("initialized");
  co_return co_await std::move(sending);
}

// The order counts: the drain keeps reading while the process tree stops, so the child does not
// block on stderr. The tasks are aborted before they are joined because a reader waiting on a full
// channel would not end by itself.
asio::awaitable<void> AppServer::shutdown() {
  auto stopping = stop_process_tree(state_->child, STOP_GRACE);
  co_await std::move(stopping);
  state_->reader.abort();
  state_->stderr_drain.abort();
  auto reading = state_->reader.join();
  co_await std::move(reading);
  auto draining = state_->stderr_drain.join();
  co_await std::move(draining);
}

}  // namespace velmor::engines::codex
