// One Claude Run: one `claude` turn in print mode, its prompt on standard input, its
// stream-JSON output read line by line, supervised until one outcome is known.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "capabilities/platform_skills.hpp"
#include "engines/child_process.hpp"
#include "engines/claude_cli.hpp"
#include "engines/claude_stream.hpp"
#include "engines/engine_start.hpp"
#include "engines/native_session.hpp"
#include "engines/process_tree.hpp"
#include "engines/random_race.hpp"
#include "engines/terminal_artifacts.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "runs/run_requests.hpp"
#include "runs/run_scratch.hpp"
#include "support/fs.hpp"
#include "support/line_reader.hpp"
#include "support/one_shot.hpp"
#include "support/process_async.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::RunFailureReason;
using support::process::KillOnDrop;
using support::process::Stdio;
namespace me = machine_event;

namespace {

// The standard-error tail kept while draining, and the size of each read.
constexpr std::size_t STDERR_TAIL_BYTES = 4096;
constexpr std::size_t STDERR_READ_BYTES = 1024;
// A diagnostic message longer than this is dropped.
constexpr std::size_t MAX_MESSAGE_BYTES = 1000;
// The longest single argument the kernel passes to a new program (terminating NUL included).
constexpr std::size_t MAX_ARGUMENT_BYTES = 131'072;

WorkerOutcome failed(RunFailureReason reason, std::optional<std::string> message = std::nullopt) {
  return worker_outcome::Failed{reason, std::move(message)};
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool string_member_is(const json& value, const char* key, std::string_view expected) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// The standard-error drain, shared between the turn and its task.
struct StderrDrain {
  explicit StderrDrain(asio::posix::stream_descriptor s) : stream(std::move(s)) {}
  asio::posix::stream_descriptor stream;
  std::string tail;
};

asio::awaitable<void> collect_bounded_tail(std::shared_ptr<StderrDrain> drain,
                                           support::OneShotSender<std::string> done) {
  std::array<char, STDERR_READ_BYTES> buffer{};
  while (true) {
    auto reading =
        drain->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    drain->tail.append(buffer.data(), n);
    if (drain->tail.size() > STDERR_TAIL_BYTES) {
      drain->tail.erase(0, drain->tail.size() - STDERR_TAIL_BYTES);
    }
    if (ec) break;
  }
  done.send(std::move(drain->tail));
}

// The waits of the supervision race: `exited` and `exit_grace` replace `connection_lost` and
// `line` once the output has said all it will.
enum class LoopEvent { connection_lost, line, heartbeat, tick, prompt, exited, exit_grace };

// The state of one turn once its process runs. Lives in `run_with_heartbeat`'s frame.
class ClaudeTurn {
 public:
  struct Setup {
    ClaudeRun* request;
    NativeSession* session;
    std::string session_id;
    std::optional<std::string> schema;
    std::optional<stdfs::path> artifact_output;
    std::string prompt;
  };

  ClaudeTurn(Setup setup, support::process::Child child, const asio::any_io_executor& executor)
      : setup_(std::move(setup)),
        request_(*setup_.request),
        run_(*request_.run),
        child_(std::move(child)),
        stdin_(support::process::pipe_stream(executor, child_.take_stdin())),
        reader_(support::process::pipe_stream(executor, child_.take_stdout())),
        stderr_(std::make_shared<StderrDrain>(
            support::process::pipe_stream(executor, child_.take_stderr()))) {
    const auto* projection = request_.projection;
    servers_ready_ = projection == nullptr || projection->required_mcp_servers.empty();
    skills_ready_ = run_.platform_skills.empty();
    check_readiness_ = !servers_ready_ || !skills_ready_;
  }

  // Ends the standard-error drain: what is left of it is not needed.
  ~ClaudeTurn() {
    boost::system::error_code ignored;
    stderr_->stream.cancel(ignored);
  }

  asio::awaitable<WorkerOutcome> execute() {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = support::make_one_shot<std::string>();
    stderr_done_.emplace(std::move(receiver));
    asio::co_spawn(executor, collect_bounded_tail(stderr_, std::move(sender)), asio::detached);

    if (setup_.session->replay_history) {
      live_ = forward_live_delta(request_.live, request_.config.host_id, run_.run_id, sequence_,
                                 support::Uuid::v4(), std::string(RESUME_NOTICE));
    }
    auto looping = loop();
    auto outcome = co_await std::move(looping);
    shut_down_platform_mcp();
    co_return outcome;
  }

  // Stops the whole group: every ending that does not wait for the process's own exit.
  asio::awaitable<void> stop() {
    auto stopping = stop_process_tree(child_, request_.timing.stop_grace);
    co_await std::move(stopping);
  }

 private:
  asio::awaitable<WorkerOutcome> loop() {
    while (true) {
      auto racing = race_.first(std::array{LoopEvent::connection_lost, LoopEvent::line,
                                           LoopEvent::heartbeat, LoopEvent::tick,
                                           LoopEvent::prompt},
                                wait_);
      const auto event = co_await std::move(racing);

      std::optional<WorkerOutcome> outcome;
      switch (event) {
        case LoopEvent::connection_lost: {
          auto stopping = stop();
          co_await std::move(stopping);
          outcome = failed(RunFailureReason::runtime_capability_lost);
          break;
        }
        case LoopEvent::line: {
          auto line = std::move(*pending_line_);
          pending_line_.reset();
          auto handling = handle_line(std::move(line));
          outcome = co_await std::move(handling);
          break;
        }
        default: {
          auto handling = handle_watch(event);
          outcome = co_await std::move(handling);
          break;
        }
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  // The waits raced for as long as the process lives: the heartbeat, the cancellation check and
  // the prompt. The outcome when the event ends the Run.
  asio::awaitable<std::optional<WorkerOutcome>> handle_watch(LoopEvent event) {
    if (event == LoopEvent::heartbeat) {
      auto handling = handle_heartbeat();
      co_return co_await std::move(handling);
    }
    if (event == LoopEvent::tick) {
      auto handling = handle_tick();
      co_return co_await std::move(handling);
    }
    if (event != LoopEvent::prompt || !prompt_error_) co_return std::nullopt;
    // Nothing of the Run may outlive it: the process is stopped, not just released.
    auto stopping = stop();
    co_await std::move(stopping);
    co_return failed(RunFailureReason::runtime_capability_lost,
                     start_failure_summary("claude.prompt_write_failed", *prompt_error_));
  }

  // One contender of the race. A line or a heartbeat change, once received, is kept even when
  // another contender wins the same turn, and wins the next one at once.
  asio::awaitable<LoopEvent> wait_for(LoopEvent event) {
    switch (event) {
      case LoopEvent::connection_lost: {
        auto lost = platform_mcp::required_connection_lost(platform_server(),
                                                           run_.task_operations_allowed);
        co_await std::move(lost);
        break;
      }
      case LoopEvent::line:
        if (!pending_line_) {
          // One byte over the bound, so that a line ending in a carriage return is measured
          // without it.
          auto reading = reader_.read_line(CLAUDE_LINE_LIMIT + 1, true);
          auto line = co_await std::move(reading);
          const auto state = co_await asio::this_coro::cancellation_state;
          // A read interrupted because another event won (or because the whole race was
          // dropped) is no line at all: what it read stays buffered for the next read, and
          // this contender has not won, so the loop never takes the line turn without a line.
          if (state.cancelled() != asio::cancellation_type::none &&
              line.outcome == support::LineReader::Outcome::error) {
            throw boost::system::system_error(asio::error::operation_aborted);
          }
          pending_line_ = std::move(line);
        }
        break;
      case LoopEvent::heartbeat:
        if (!pending_heartbeat_) {
          auto changing = request_.heartbeat.changed();
          pending_heartbeat_ = co_await std::move(changing);
        }
        break;
      case LoopEvent::tick: {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(request_.timing.tick);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        break;
      }
      case LoopEvent::prompt: {
        auto writing = write_prompt();
        co_await std::move(writing);
        break;
      }
      case LoopEvent::exited: {
        auto exiting = exit_draining_output();
        co_await std::move(exiting);
        break;
      }
      case LoopEvent::exit_grace: {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(exit_deadline_);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        break;
      }
    }
    co_return event;
  }

  // Waits until cancelled.
  static asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }

  // Writes what is left of the prompt, then closes standard input; completes only when that
  // fails (otherwise it waits for ever once done). Safe to cancel between writes.
  asio::awaitable<void> write_prompt() {
    const auto& prompt = setup_.prompt;
    while (!prompt_done_ && !prompt_error_) {
      if (prompt_written_ == prompt.size()) {
        boost::system::error_code ignored;
        stdin_.close(ignored);
        prompt_done_ = true;
        break;
      }
      auto writing = stdin_.async_write_some(
          asio::buffer(prompt.data() + prompt_written_, prompt.size() - prompt_written_),
          asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(writing);
      prompt_written_ += n;
      if (ec == asio::error::operation_aborted) co_return;  // another event won
      if (ec) {
        prompt_error_.emplace("write prompt: " + ec.message());
      } else if (n == 0) {
        prompt_error_.emplace("write prompt: the process accepted no bytes");
      }
    }
    if (!prompt_error_) co_await never();
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_heartbeat() {
    const bool open = *pending_heartbeat_;
    pending_heartbeat_.reset();
    if (open && request_.heartbeat.current().generation == request_.heartbeat_generation) {
      co_return std::nullopt;
    }
    shut_down_platform_mcp();
    auto stopping = stop();
    co_await std::move(stopping);
    co_return worker_outcome::HeartbeatLost{};
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_tick() {
    auto asking = runs::cancellation_requested(*request_.client, request_.config, run_.run_id,
                                               request_.timing.cancellation_bound);
    const auto requested = co_await std::move(asking);
    if (!requested || !*requested) co_return std::nullopt;
    shut_down_platform_mcp();
    auto stopping = stop();
    co_await std::move(stopping);
    co_return failed(RunFailureReason::engine_failed, "run cancelled by request");
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_line(support::LineReader::Read read) {
    using Outcome = support::LineReader::Outcome;
    if (read.outcome == Outcome::too_long ||
        (read.outcome == Outcome::line && line_length(read.text) > CLAUDE_LINE_LIMIT)) {
      auto stopping = stop();
      co_await std::move(stopping);
      auto failing = failed_engine("claude.machine_event_oversized");
      co_return co_await std::move(failing);
    }
    if (read.outcome != Outcome::line || !support::utf8::is_valid(read.text)) {
      auto ending = end_of_process();
      auto ended = co_await std::move(ending);
      if (ended.outcome) co_return std::move(ended.outcome);
      co_return worker_outcome::Exited{};
    }
    std::string_view line = read.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const bool check_session = setup_.request->session_directory.has_value();
    if (check_readiness_ || check_session) {
      if (const auto parsed = parse_machine_event_line(line)) {
        const json& event = *parsed;
        if (check_readiness_ && !ready_after(event)) {
          auto stopping = stop();
          co_await std::move(stopping);
          co_return failed(RunFailureReason::runtime_capability_unavailable);
        }
        if (check_session && string_member_is(event, "type", "result") &&
            !string_member_is(event, "session_id", setup_.session_id)) {
          auto stopping = stop();
          co_await std::move(stopping);
          auto failing = failed_engine("claude.session_mismatch");
          co_return co_await std::move(failing);
        }
      }
    }

    auto mapped = map_machine_event_for_results_with_schema(line, run_.enabled_structured_results,
                                                            setup_.schema.has_value());
    if (auto* terminal = std::get_if<me::Terminal>(&mapped)) {
      auto finishing = finish(std::move(terminal->terminal));
      co_return co_await std::move(finishing);
    }
    act_on(std::move(mapped));
    co_return std::nullopt;
  }

  static std::size_t line_length(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
  }

  // Updates the readiness flags from one event; false when the Run must end as not ready.
  bool ready_after(const json& event) {
    if (string_member_is(event, "type", "system") && string_member_is(event, "subtype", "init")) {
      skills_ready_ = skills_listed(event);
      servers_ready_ = servers_connected(event);
      return skills_ready_ && servers_ready_;
    }
    return (skills_ready_ && servers_ready_) || !string_member_is(event, "type", "result");
  }

  bool skills_listed(const json& init) const {
    if (run_.platform_skills.empty()) return true;
    const auto* skills = member(init, "skills");
    if (skills == nullptr || !skills->is_array()) return false;
    return std::all_of(run_.platform_skills.begin(), run_.platform_skills.end(),
                       [&](const auto& skill) {
                         return std::any_of(skills->begin(), skills->end(), [&](const json& s) {
                           return s.is_string() && s.get_ref<const std::string&>() == skill.name;
                         });
                       });
  }

  bool servers_connected(const json& init) const {
    const auto* projection = request_.projection;
    if (projection == nullptr || projection->required_mcp_servers.empty()) return true;
    const auto* servers = member(init, "mcp_servers");
    if (servers == nullptr || !servers->is_array()) return false;
    return std::all_of(
        projection->required_mcp_servers.begin(), projection->required_mcp_servers.end(),
        [&](const std::string& name) {
          return std::any_of(servers->begin(), servers->end(), [&](const json& s) {
            return string_member_is(s, "name", name) && string_member_is(s, "status", "connected");
          });
        });
  }

  void act_on(MachineEvent event) {
    const bool schema = setup_.schema.has_value();
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, me::MessageStarted>) {
            message_id_ = support::Uuid::v4();
            active_block_.reset();
            text_stream_ = StructuredTextStream{};
          } else if constexpr (std::is_same_v<E, me::TextDelta>) {
            if (!schema && run_.enabled_structured_results.empty() && live_) {
              live_ = forward(std::move(e.text));
            }
          } else if constexpr (std::is_same_v<E, me::StructuredBlockStarted>) {
            active_block_ = e.index;
            text_stream_ = StructuredTextStream{};
          } else if constexpr (std::is_same_v<E, me::StructuredJsonDelta>) {
            if (active_block_ == e.index && schema && live_) {
              if (auto text = text_stream_.push(e.text)) live_ = forward(std::move(*text));
            }
          } else if constexpr (std::is_same_v<E, me::StructuredBlockStopped>) {
            if (active_block_ == e.index) active_block_.reset();
          } else if constexpr (std::is_same_v<E, me::ApiRetry>) {
            last_retry_ = std::move(e.code);
          }
        },
        std::move(event));
  }

  bool forward(std::string text) {
    return forward_live_delta(request_.live, request_.config.host_id, run_.run_id, sequence_,
                              message_id_, std::move(text));
  }

  // After the result: the process's exit (see end_of_process), then the outcome.
  asio::awaitable<std::optional<WorkerOutcome>> finish(ClaudeTerminal terminal) {
    auto ending = end_of_process();
    auto ended = co_await std::move(ending);
    if (ended.outcome) co_return std::move(ended.outcome);
    auto* failure = std::get_if<ClaudeFailure>(&terminal);
    if (ended.status) {
      const auto& status = *ended.status;
      // `claude` ends with status 1 after every error result: that exit repeats the failure the
      // result already named, so the result's code stays the diagnosis. Any other abnormal end,
      // and any failed exit after a successful result, is a failed process.
      const bool error_result_exit = failure != nullptr && status.code == 1;
      if (!status.success() && !error_result_exit) {
        auto failing = failed_engine("claude.process_failed");
        co_return co_await std::move(failing);
      }
    }
    if (failure != nullptr) {
      auto code = failure->code ? *failure->code : last_retry_.value_or("claude.terminal_error");
      auto failing = failed_engine(std::move(code));
      co_return co_await std::move(failing);
    }
    const auto scratch = std::optional<stdfs::path>(request_.scratch);
    if (auto* text = std::get_if<StructuredResultEnvelope::Text>(&terminal)) {
      auto body = runs::redact_run_scratch_directory(text->body, scratch);
      if (body.empty()) {
        auto failing = failed_engine("claude.result_invalid");
        co_return co_await std::move(failing);
      }
      auto capturing = capture(std::move(text->artifacts));
      auto captured = co_await std::move(capturing);
      co_return worker_outcome::Completed{std::move(body), std::move(captured.records),
                                          std::move(captured.snapshot_error)};
    }
    auto& result = std::get<StructuredResultEnvelope::StructuredResult>(terminal);
    auto capturing = capture(std::move(result.artifacts));
    auto captured = co_await std::move(capturing);
    std::optional<std::string> body;
    if (result.body) body = runs::redact_run_scratch_directory(*result.body, scratch);
    co_return worker_outcome::StructuredResult{std::move(result.name), std::move(result.payload),
                                               std::move(body), std::move(captured.records),
                                               std::move(captured.snapshot_error)};
  }

  // What ended a process whose output has said all it will.
  struct ProcessEnd {
    // Its own exit status; none when it outlived the exit grace.
    std::optional<support::process::ExitStatus> status;
    // The outcome of a race event that ended the Run first (heartbeat loss, cancellation, a
    // failed prompt); the result read before does not count then.
    std::optional<WorkerOutcome> outcome;
  };

  // After the result or the end of output: waits for the process's own exit for at most the exit
  // grace, while the heartbeat, the cancellation check and the prompt are still watched (a
  // process that answered and then waits on a child must neither hold the Run nor hide its
  // cancellation). Whatever ends the wait, what is left of the group is stopped: nothing of the
  // Run outlives it.
  asio::awaitable<ProcessEnd> end_of_process() {
    exit_deadline_ = std::chrono::steady_clock::now() + request_.timing.exit_grace;
    while (true) {
      auto racing =
          race_.first(std::array{LoopEvent::exited, LoopEvent::exit_grace, LoopEvent::heartbeat,
                                 LoopEvent::tick, LoopEvent::prompt},
                      wait_);
      const auto event = co_await std::move(racing);
      if (event == LoopEvent::exited || event == LoopEvent::exit_grace) {
        auto stopping = stop();
        co_await std::move(stopping);
        if (event == LoopEvent::exit_grace) co_return ProcessEnd{};
        co_return ProcessEnd{child_.status().value_or(support::process::ExitStatus{}), {}};
      }
      auto handling = handle_watch(event);
      if (auto outcome = co_await std::move(handling)) {
        co_return ProcessEnd{std::nullopt, std::move(outcome)};
      }
    }
  }

  // Completes when the process has exited, reading and discarding its output meanwhile so that
  // a process that keeps writing cannot block on a full pipe. Safe to cancel.
  asio::awaitable<void> exit_draining_output() {
    auto discard = [this]() -> asio::awaitable<void> {
      while (true) {
        auto reading = reader_.read_line(CLAUDE_LINE_LIMIT, true);
        const auto read = co_await std::move(reading);
        using Outcome = support::LineReader::Outcome;
        if (read.outcome == Outcome::end || read.outcome == Outcome::error) break;
      }
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) co_await never();
    };
    auto race = support::process::wait_for_exit(child_) || discard();
    co_await std::move(race);
  }

  asio::awaitable<CapturedArtifacts> capture(std::vector<ArtifactDeclaration> declarations) {
    auto taking = support::await_blocking(
        [store = request_.artifacts, &run = run_, root = request_.working_directory,
         directory = setup_.artifact_output, declarations = std::move(declarations)] {
          return capture_terminal_artifacts(*store, run, root, directory, declarations);
        });
    co_return co_await std::move(taking);
  }

  // Waits for the standard-error drain to end (bounded: a descendant that escaped the group
  // may hold the stream open), then fails with the code.
  asio::awaitable<WorkerOutcome> failed_engine(std::string code) {
    auto receiving = stderr_done_->receive();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(request_.timing.stop_grace);
    auto race = std::move(receiving) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(race);
    std::optional<std::string> message;
    if (!code.empty() && code.size() <= MAX_MESSAGE_BYTES) message = std::move(code);
    co_return failed(RunFailureReason::engine_failed, std::move(message));
  }

  const platform_mcp::PlatformMcp* platform_server() const {
    const auto* projection = request_.projection;
    if (projection == nullptr || !projection->platform_mcp) return nullptr;
    return &*projection->platform_mcp;
  }

  void shut_down_platform_mcp() {
    auto* projection = request_.projection;
    if (projection != nullptr && projection->platform_mcp) projection->platform_mcp->shutdown();
  }

  Setup setup_;
  ClaudeRun& request_;
  const protocol::ClaimedRun& run_;
  support::process::Child child_;
  asio::posix::stream_descriptor stdin_;
  support::LineReader reader_;
  std::shared_ptr<StderrDrain> stderr_;
  std::optional<support::OneShotReceiver<std::string>> stderr_done_;
  RandomRace race_;
  std::function<asio::awaitable<LoopEvent>(LoopEvent)> wait_ = [this](LoopEvent event) {
    return wait_for(event);
  };

  std::chrono::steady_clock::time_point exit_deadline_;

  std::size_t prompt_written_ = 0;
  bool prompt_done_ = false;
  std::optional<support::Error> prompt_error_;  // why the prompt could not be written
  std::optional<support::LineReader::Read> pending_line_;
  std::optional<bool> pending_heartbeat_;  // what `changed` answered: false when closed

  bool check_readiness_ = false;
  bool servers_ready_ = true;
  bool skills_ready_ = true;
  std::uint64_t sequence_ = 0;
  bool live_ = true;
  std::optional<support::Uuid> message_id_;
  std::optional<std::uint64_t> active_block_;
  StructuredTextStream text_stream_;
  std::optional<std::string> last_retry_;
};

// The first argument the kernel would refuse, by its option name.
std::optional<std::string> oversized_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() + 1 > MAX_ARGUMENT_BYTES) {
      return i > 0 ? args[i - 1] : std::string("argument");
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<WorkerOutcome> ClaudeCliAdapter::run_with_heartbeat(ClaudeRun request) const {
  const auto& run = *request.run;
  const auto& results = run.enabled_structured_results;
  const auto& scratch = request.scratch;
  const auto& gate = request.start_gate;
  const auto unavailable = [](std::string_view code, const support::Error& cause) {
    return failed(RunFailureReason::runtime_capability_unavailable,
                  start_failure_summary(code, cause));
  };
  // The code of the failed part of a step that has parts.
  std::string_view failed_code;

  // Preparation.
  auto preparing = support::retry_through(gate, [&]() -> support::Result<NativeSession> {
    auto prepared = NativeSession::prepare(request.session_directory, run);
    if (!prepared) return prepared;
    if (auto fault = start_step_fault("session"); !fault) return support::fail(fault.error());
    return prepared;
  });
  auto session = co_await std::move(preparing);
  if (!session) co_return unavailable("claude.session_unavailable", session.error());
  std::string prompt = session->prompt(run, *request.input);
  const bool resuming = !session->record.native_id.empty();
  const std::string session_id =
      resuming ? session->record.native_id : support::Uuid::v4().to_string();
  if (!results.empty() && !supports_json_schema) {
    co_return failed(RunFailureReason::runtime_capability_unavailable);
  }
  std::optional<std::string> schema;
  if (supports_json_schema) {
    schema = structured_result_output_schema(results);
    if (!schema) co_return failed(RunFailureReason::engine_failed);
  }
  std::optional<stdfs::path> artifact_output;
  if (schema) {
    artifact_output = scratch / "artifact-output";
    auto creating = support::retry_through(gate, [&]() -> support::Status {
      std::error_code ec;
      stdfs::create_directories(*artifact_output, ec);
      if (ec) {
        return support::fail(
            support::system_error("create " + artifact_output->string(), ec.value()));
      }
      return start_step_fault("artifact_directory");
    });
    if (auto created = co_await std::move(creating); !created) {
      co_return unavailable("claude.artifact_directory_unavailable", created.error());
    }
  }
  std::string system_prompt = run.instructions;
  if (schema) {
    auto instructions = structured_result_instructions(results);
    if (!instructions) co_return failed(RunFailureReason::engine_failed);
    system_prompt += "\n\n";
    system_prompt += *instructions;
  }
  // The capability files, then the platform skills beside the skill view's copy: one step, so
  // that a try after a passing shortage removes what the last one left of either and writes both
  // afresh.
  using Projected = std::pair<ClaudeRunCapabilities, std::string>;  // and the prompt's appendix
  auto projecting = support::retry_through(gate, [&]() -> support::Result<Projected> {
    failed_code = "claude.capabilities_unavailable";
    for (const char* entry : {"claude-skills", "claude-mcp.json"}) {
      if (auto removed = support::fs::remove_tree(scratch / entry); !removed) {
        return support::fail(std::move(removed.error()).context("remove an earlier try's files"));
      }
    }
    auto files = prepare_run_capabilities(scratch, request.projection);
    if (!files) return support::fail(std::move(files.error()));
    if (auto fault = start_step_fault("capabilities"); !fault) return support::fail(fault.error());
    if (run.platform_skills.empty()) return Projected(std::move(*files), std::string());
    failed_code = "claude.platform_skills_unavailable";
    if (!files->skills_root) files->skills_root = scratch / "claude-skills";
    auto appendix = capabilities::platform_skills::prepare(
        run.platform_skills, *files->skills_root / ".claude" / "skills");
    if (!appendix) return support::fail(std::move(appendix.error()));
    if (auto fault = start_step_fault("platform_skills"); !fault) {
      return support::fail(fault.error());
    }
    return Projected(std::move(*files), std::move(*appendix));
  });
  auto projected = co_await std::move(projecting);
  if (!projected) co_return unavailable(failed_code, projected.error());
  const auto& capabilities = projected->first;
  system_prompt += projected->second;
  std::error_code ec;
  const bool has_input = stdfs::is_directory(scratch / "input", ec);

  ClaudeCommandLine line{.system_prompt = std::move(system_prompt),
                         .partial_messages = supports_partial_messages,
                         .model = run.resolved_model_id,
                         .session = std::nullopt,
                         .input_directory = std::nullopt,
                         .skills_root = capabilities.skills_root,
                         .schema = schema,
                         .plugin_directories = {},
                         .mcp_config = capabilities.mcp_config_path};
  if (request.session_directory) {
    line.session.emplace(resuming ? "--resume" : "--session-id", session_id);
  }
  if (has_input) line.input_directory = scratch / "input";
  if (request.projection != nullptr) {
    line.plugin_directories = request.projection->plugin_directories;
  }
  const auto args = claude_arguments(line);
  // The kernel refuses longer arguments with an error that would only say the start failed.
  if (auto option = oversized_argument(args)) {
    co_return failed(RunFailureReason::engine_failed,
                     "claude.argument_too_long: " + *option + " exceeds the system's limit");
  }

  // Start.
  auto command = child_command(executable, ChildEnvironment::Explicit{environment});
  for (const auto& arg : args) command.arg(arg);
  command.current_dir(request.working_directory)
      .stdin_mode(Stdio::pipe)
      .stdout_mode(Stdio::pipe)
      .stderr_mode(Stdio::pipe)
      .new_process_group()
      .kill_on_drop(KillOnDrop::group);
  // The process, then the session record naming it. A record that cannot be written stops the
  // process again: a try after a passing shortage starts both afresh, and no process holds its
  // descriptors while the shortage lasts.
  using Child = support::process::Child;
  auto spawning = support::retry_through(gate, [&]() -> asio::awaitable<support::Result<Child>> {
    failed_code = "claude.start_failed";
    auto spawned = command.spawn();
    if (!spawned) {
      co_return support::fail(support::process::spawn_error(executable, spawned.error()));
    }
    if (!request.session_directory) co_return std::move(*spawned);
    failed_code = "claude.session_begin_failed";
    auto begun = session->begin(session_id);
    if (begun) begun = start_step_fault("session_begin");
    if (begun) co_return std::move(*spawned);
    auto stopping = stop_process_tree(*spawned, request.timing.stop_grace);
    co_await std::move(stopping);
    co_return support::fail(std::move(begun.error()));
  });
  auto child = co_await std::move(spawning);
  if (!child) {
    co_return failed(RunFailureReason::runtime_capability_lost,
                     start_failure_summary(failed_code, child.error()));
  }

  auto executor = co_await asio::this_coro::executor;
  ClaudeTurn turn(ClaudeTurn::Setup{.request = &request,
                                    .session = &*session,
                                    .session_id = session_id,
                                    .schema = std::move(schema),
                                    .artifact_output = std::move(artifact_output),
                                    .prompt = std::move(prompt)},
                  std::move(*child), executor);
  auto executing = turn.execute();
  auto outcome = co_await std::move(executing);
  if (std::holds_alternative<worker_outcome::Completed>(outcome) ||
      std::holds_alternative<worker_outcome::StructuredResult>(outcome)) {
    (void)session->complete(run);
  }
  co_return outcome;
}

}  // namespace velmor::engines
