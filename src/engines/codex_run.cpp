// One claimed Run on Codex: the preparation, one turn on a Codex thread driven through a private
// app-server, and the supervision (cancellation, heartbeat, required platform tools) that ends
// the turn when the Run must end.

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "capabilities/platform_skills.hpp"
#include "engines/child_process.hpp"
#include "engines/codex_app_server.hpp"
#include "engines/codex_cli.hpp"
#include "engines/codex_native_plugins.hpp"
#include "engines/codex_thread.hpp"
#include "engines/engine_start.hpp"
#include "engines/native_session.hpp"
#include "engines/spawned_task.hpp"
#include "engines/trace_buffer.hpp"
#include "runs/run_requests.hpp"
#include "support/fs.hpp"
#include "support/random.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using codex::AppServer;
using codex::Error;
using protocol::RunFailureReason;
namespace wo = worker_outcome;

namespace {

// The four things a round of the race in supervise() can end with. turn and connection_lost always
// decide the Run's outcome; heartbeat and tick only prompt a check, after which the race may start
// again.
enum class RunEvent { turn, connection_lost, heartbeat, tick };

wo::Failed failed(RunFailureReason reason, std::optional<std::string> message = std::nullopt) {
  return wo::Failed{reason, std::move(message)};
}

// Turns an error of the turn into the Run's failure, with a fixed code as its message; only a
// protocol error that carries a cause adds detail to it. The switch has no default, and whatever
// leaves it is reported as unavailable platform skills, so a new Kind needs a case of its own
// here.
WorkerOutcome outcome_of(const Error& error) {
  using Kind = Error::Kind;
  switch (error.kind) {
    case Kind::transport:
      return failed(RunFailureReason::engine_failed, "codex.transport_failed");
    case Kind::protocol:
      if (error.cause) {
        return failed(RunFailureReason::engine_failed,
                      start_failure_summary("codex.protocol_invalid", *error.cause));
      }
      return failed(RunFailureReason::engine_failed, "codex.protocol_invalid");
    case Kind::response:
      return failed(RunFailureReason::engine_failed, "codex.request_failed");
    case Kind::turn_failed:
      return failed(RunFailureReason::engine_failed, "codex.turn_failed");
    case Kind::interactive_request:
      return failed(RunFailureReason::engine_failed, "codex.interactive_request_unsupported");
    case Kind::platform_skills_unavailable:
      break;
  }
  return failed(RunFailureReason::runtime_capability_unavailable,
                "codex.platform_skills_unavailable");
}

// Null when nothing is at `path`. The presence check comes first because at() throws on a const
// value that lacks the path. The result points into `value` and is good only while that is alive
// and unchanged.
const json* pointer(const json& value, const char* path) {
  const json::json_pointer where(path);
  return value.contains(where) ? &value.at(where) : nullptr;
}

// Null both for a missing member and for one that is not a string, so callers need a single check
// for either.
const std::string* string_at(const json& value, const char* path) {
  const auto* found = pointer(value, path);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Resolves links and needs the path to exist; a missing file or any other error gives none.
std::optional<stdfs::path> canonical_or_none(const stdfs::path& path) {
  std::error_code ec;
  auto out = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// A path Codex is given as text; none when it is not UTF-8.
std::optional<std::string> path_text(const stdfs::path& path) {
  auto text = path.string();
  if (!support::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// True as soon as one message has a non-empty "attachments" array. Missing members and members of
// another type count as no attachments and raise no error.
bool has_attachments(const json& input) {
  const auto messages = input.find("messages");
  if (messages == input.end() || !messages->is_array()) return false;
  return std::any_of(messages->begin(), messages->end(), [](const json& message) {
    if (!message.is_object()) return false;
    const auto attachments = message.find("attachments");
    return attachments != message.end() && attachments->is_array() && !attachments->empty();
  });
}

// Sets the turn that the Run follows; a different one already followed breaks the protocol.
codex::Result<void> set_active_turn(AppServer& server, const std::string& thread_id,
                                    const std::string& turn_id) {
  // One turn is announced twice, by the answer to "turn/start" and by "turn/started", in either
  // order. Setting the same pair again is therefore accepted, and only an empty or different turn
  // id is refused.
  if (turn_id.empty()) return std::unexpected(Error::protocol());
  if (server.active_turn && *server.active_turn != std::pair(thread_id, turn_id)) {
    return std::unexpected(Error::protocol());
  }
  server.active_turn.emplace(thread_id, turn_id);
  return {};
}

// False until a turn is followed, and false when either id is missing from `params`; callers then
// skip the notification.
bool active_turn_matches(const AppServer& server, const json& params) {
  if (!server.active_turn) return false;
  const auto* thread = string_at(params, "/threadId");
  const auto* turn = string_at(params, "/turnId");
  return thread != nullptr && turn != nullptr && *thread == server.active_turn->first &&
         *turn == server.active_turn->second;
}

// One Run, from its preparation to its end. Lives in `run_with_heartbeat`'s frame.
class CodexRunner {
 public:
  CodexRunner(const CodexCliAdapter& adapter, CodexRun& request, asio::any_io_executor executor)
      : adapter_(adapter),
        request_(request),
        run_(*request.run),
        executor_(executor),
        trace_(std::in_place, *request.run, executor),
        span_("Codex", support::Uuid::v4()) {
    // Four random bytes are packed into the seed with the first one highest: 1, 2, 3, 4 give
    // 0x01020304.
    std::array<std::uint8_t, sizeof(std::uint32_t)> seed{};
    support::random_bytes(seed);
    std::uint32_t value = 0;
    for (auto byte : seed) value = (value << 8) | byte;
    order_rng_.seed(value);
  }

  // Encloses the whole Run between the span's started and finished events, on failure as on
  // success. The flush is awaited before the trace is dropped, and push_trace() must not be called
  // after that, since it dereferences trace_.
  asio::awaitable<WorkerOutcome> execute() {
    push_trace(span_.started());
    auto preparing = prepare_and_run();
    auto outcome = co_await std::move(preparing);
    for (const auto& event : span_.finished(outcome)) push_trace(event);
    auto flushing = trace_->flush();
    co_await std::move(flushing);
    trace_.reset();
    co_return outcome;
  }

 private:
  // Prepares step by step, then supervises the turn. A failure before server_ is set can simply
  // return, as there is no app-server to stop; once it is set, end() has to follow supervise().
  asio::awaitable<WorkerOutcome> prepare_and_run() {
    const auto& results = run_.enabled_structured_results;
    const auto& gate = request_.start_gate;
    schema_ = codex::structured_result_output_schema(results);
    auto instructions = codex::terminal_result_instructions(run_.instructions, results);
    if (!instructions) co_return failed(RunFailureReason::engine_failed, "codex.instructions_invalid");
    // An injected fault counts as a failure of the step even when the step itself succeeded, so it
    // passes through the same retry as a real one. The later steps do likewise.
    auto preparing = support::retry_through(gate, [&]() -> support::Result<NativeSession> {
      auto prepared = NativeSession::prepare(request_.session_directory, run_);
      if (!prepared) return prepared;
      if (auto fault = start_step_fault("session"); !fault) return support::fail(fault.error());
      return prepared;
    });
    auto session = co_await std::move(preparing);
    if (!session) {
      co_return failed(RunFailureReason::engine_failed,
                       start_failure_summary("codex.session_unavailable", session.error()));
    }
    session_.emplace(std::move(*session));
    // The session gets the instructions without the platform skills' appendix. This has to come
    // before the appendix is joined below, where the text is moved out of `instructions`.
    session_->require_instructions(*instructions);

    // Kept as a member because check_platform_skills() later gives this directory to Codex and
    // looks for each skill's file in it.
    skills_directory_ = request_.scratch / "platform-skills";
    auto writing = support::retry_through(gate, [&]() -> support::Result<std::string> {
      // Every try starts from an empty place, so files left by a try that failed half-way cannot
      // mix with the new ones.
      if (auto removed = support::fs::remove_tree(*skills_directory_); !removed) {
        return support::fail(std::move(removed.error()).context("remove an earlier try's files"));
      }
      auto written =
          capabilities::platform_skills::prepare(run_.platform_skills, *skills_directory_);
      if (!written) return written;
      if (auto fault = start_step_fault("platform_skills"); !fault) {
        return support::fail(fault.error());
      }
      return written;
    });
    auto appendix = co_await std::move(writing);
    if (!appendix) {
      co_return failed(
          RunFailureReason::runtime_capability_unavailable,
          start_failure_summary("codex.platform_skills_unavailable", appendix.error()));
    }
    developer_instructions_ = std::move(*instructions) + *appendix;
    auto creating = support::retry_through(gate, [&]() -> support::Status {
      std::error_code ec;
      // A directory that is already there is no error, so a repeated try passes this step.
      stdfs::create_directories(artifact_output(), ec);
      if (ec) {
        return support::fail(
            support::system_error("create " + artifact_output().string(), ec.value()));
      }
      return start_step_fault("artifact_directory");
    });
    if (auto created = co_await std::move(creating); !created) {
      co_return failed(
          RunFailureReason::engine_failed,
          start_failure_summary("codex.artifact_directory_unavailable", created.error()));
    }

    auto builder = child_command(adapter_.executable,
                                 ChildEnvironment::Explicit{adapter_.environment});
    if (request_.projection != nullptr && !request_.projection->plugin_directories.empty()) {
      // Codex reads the Run's plugins while the thread starts: no install, removal or refresh
      // may change them meanwhile, and a Run does not wait for one to end.
      plugin_read_ = native_plugin_install_lock().try_read();
      if (!plugin_read_) co_return plugins_changing();
    }
    builder.current_dir(request_.working_directory);
    // Codex takes its working directory as text.
    auto cwd = path_text(request_.working_directory);
    // The message needs a readable form of the path, so its invalid bytes are replaced for the
    // text of the error only.
    if (!cwd) {
      const support::Error cause(support::utf8::lossy(request_.working_directory.native()) +
                                 " is not UTF-8 text");
      co_return failed(RunFailureReason::runtime_capability_unavailable,
                       start_failure_summary("codex.working_directory_invalid", cause));
    }
    cwd_ = std::move(*cwd);
    // The configuration adds the servers' values to the app-server's environment: each try
    // starts from the builder as it was.
    using Configured = std::pair<support::process::Command, json>;
    // start_gate() is called after the read guard was taken, since it chooses the gate by whether
    // the guard is held at that moment.
    auto configuring = support::retry_through(start_gate(), [&]() -> support::Result<Configured> {
      // The configuration starts as an empty object, so that a Run without a projection still
      // passes an object on to the thread's parameters.
      Configured configured(builder, json::object());
      if (request_.projection != nullptr) {
        auto config = codex::configure_capabilities(configured.first, *request_.projection);
        if (!config) return support::fail(std::move(config.error()));
        configured.second = std::move(*config);
      }
      if (auto fault = start_step_fault("configuration"); !fault) {
        return support::fail(fault.error());
      }
      return configured;
    });
    auto configured = co_await std::move(configuring);
    // Looked at before the step's own error: when the guard could not be taken again the step has
    // failed too, and the Run should name the plugin change rather than the configuration.
    if (plugins_changing_) co_return plugins_changing();
    if (!configured) {
      co_return failed(
          RunFailureReason::runtime_capability_unavailable,
          start_failure_summary("codex.configuration_unavailable", configured.error()));
    }
    // From here the builder carries what the configuration added to the app-server's environment;
    // the spawn below must use this one.
    builder = std::move(configured->first);
    config_ = std::move(configured->second);
    auto spawning = support::retry_through(start_gate(), [&]() -> support::Result<AppServer> {
      auto spawned = AppServer::spawn(builder, executor_);
      if (!spawned) {
        return support::fail(support::process::spawn_error(adapter_.executable, spawned.error()));
      }
      return std::move(*spawned);
    });
    auto spawned = co_await std::move(spawning);
    if (plugins_changing_) co_return plugins_changing();
    if (!spawned) {
      co_return failed(RunFailureReason::runtime_capability_lost,
                       start_failure_summary("codex.start_failed", spawned.error()));
    }
    // Has to be set before supervise(), whose turn task uses server_ from its first step.
    server_.emplace(std::move(*spawned));

    auto supervising = supervise();
    auto outcome = co_await std::move(supervising);
    auto ending = end(outcome);
    // The outcome is already decided; end() reads it to see whether a turn needs interrupting, and
    // cannot change it.
    co_await std::move(ending);
    co_return outcome;
  }

  // A Run that finds its plugins' projection being changed (an install, removal or refresh
  // holds it) fails rather than wait for it.
  static wo::Failed plugins_changing() {
    return failed(
        RunFailureReason::runtime_capability_unavailable,
        "codex.plugins_changing: a Codex plugin install, removal or refresh is under way");
  }

  // The Run's start gate for the steps taken while the plugins' read guard is held. A Run waiting
  // out a shortage holds back no plugin install meanwhile: its read guard is given up for the
  // wait and taken again after it.
  support::RetryGate start_gate() {
    // Without a gate there is no wait to wrap, and without a guard nothing to give up, so the
    // Run's own gate is returned as it is.
    if (!request_.start_gate || !plugin_read_) return request_.start_gate;
    return [this](const support::Error& error) { return wait_to_start(error); };
  }

  // Tells the retry whether to try again. When the Run's gate refuses, plugins_changing_ stays
  // false and the step's own error is reported. When the gate agrees but a writer holds the lock
  // by then, plugins_changing_ becomes true and the Run fails with plugins_changing(). The error
  // is taken by value because the coroutine keeps it across its awaits.
  asio::awaitable<bool> wait_to_start(support::Error error) {
    plugin_read_.reset();
    auto waiting = request_.start_gate(error);
    if (!co_await std::move(waiting)) co_return false;
    plugin_read_ = native_plugin_install_lock().try_read();
    plugins_changing_ = !plugin_read_;
    co_return !plugins_changing_;
  }

  // The turn raced against the Run's other endings until one of them decides the outcome.
  asio::awaitable<WorkerOutcome> supervise() {
    // The turn is a task of its own, and a round only waits for its join, so it goes on from round
    // to round while heartbeats and ticks are handled. end() is what aborts it.
    turn_task_ = SpawnedTask(executor_, run_turn());
    while (true) {
      std::array<RunEvent, 4> order = {RunEvent::turn, RunEvent::connection_lost,
                                       RunEvent::heartbeat, RunEvent::tick};
      // The waits are started in a new random order each round, so that no kind of event keeps the
      // first place when several are ready together.
      std::shuffle(order.begin(), order.end(), order_rng_);
      auto first = wait_for(order[0]);
      auto second = wait_for(order[1]);
      auto third = wait_for(order[2]);
      auto fourth = wait_for(order[3]);
      auto two = std::move(first) || std::move(second);
      auto three = std::move(two) || std::move(third);
      // The first wait to finish cancels the other three. The winning alternative's index follows
      // the shuffled order and says nothing about the event, so the event is read from the value
      // each wait returns.
      auto race = std::move(three) || std::move(fourth);
      const auto won = co_await std::move(race);
      const auto event = std::visit([](RunEvent e) { return e; }, won);
      switch (event) {
        case RunEvent::turn:
          // run_turn() stores the result as its last step, so it is there once the join has ended.
          co_return std::move(*turn_result_);
        case RunEvent::connection_lost:
          co_return failed(RunFailureReason::runtime_capability_lost);
        case RunEvent::heartbeat: {
          // The value is taken and cleared so that the next round waits for a new change. With
          // heartbeat_generation 3, a current generation of 3 lets the Run go on and 4 ends it; a
          // false value ends it whatever the generation.
          const bool changed = *pending_heartbeat_;
          pending_heartbeat_.reset();
          // A new generation means the heartbeat was lost meanwhile, even if healthy again.
          if (!changed ||
              request_.heartbeat.current().generation != request_.heartbeat_generation) {
            // Done at once, not left to end(), which first waits for the aborted turn to finish.
            shut_down_platform_mcp();
            co_return wo::HeartbeatLost{};
          }
          break;
        }
        case RunEvent::tick: {
          // No other ending is looked at while the question is awaited, so the bound given to it
          // also limits how long a finished turn or a lost heartbeat goes unnoticed.
          auto asking = runs::cancellation_requested(*request_.client, request_.config,
                                                     run_.run_id,
                                                     request_.timing.cancellation_bound);
          const auto requested = co_await std::move(asking);
          // A question that failed is not taken for a cancellation: the race goes on and a later
          // tick asks again.
          if (requested && *requested) {
            shut_down_platform_mcp();
            co_return failed(RunFailureReason::engine_failed, "run cancelled by request");
          }
          break;
        }
      }
    }
  }

  // Folds the turn's two results, an outcome or an error, into turn_result_, where supervise()
  // finds it after the join.
  asio::awaitable<void> run_turn() {
    auto turning = turn();
    auto result = co_await std::move(turning);
    turn_result_ = result ? std::move(*result) : outcome_of(result.error());
  }

  // One entrant of the race. It returns the event it was given, which is how supervise()
  // recognises the winner. A wait that loses is cancelled and started anew in the next round.
  asio::awaitable<RunEvent> wait_for(RunEvent event) {
    switch (event) {
      case RunEvent::turn: {
        auto joining = turn_task_.join();
        co_await std::move(joining);
        break;
      }
      case RunEvent::connection_lost: {
        // The pointer stays null when the Run has no projection or the projection has no platform
        // MCP; the wait receives it in that case too, with whether task operations are allowed.
        const auto* projection = request_.projection;
        const auto* server = projection != nullptr && projection->platform_mcp
                                 ? &*projection->platform_mcp
                                 : nullptr;
        auto lost = platform_mcp::required_connection_lost(server, run_.task_operations_allowed);
        co_await std::move(lost);
        break;
      }
      // A value still pending from a round that another event won ends this wait at once, so the
      // change is judged late but not lost.
      case RunEvent::heartbeat:
        // Kept once received even when another event wins: a change is consumed by receiving it.
        if (!pending_heartbeat_) {
          auto changing = request_.heartbeat.changed();
          pending_heartbeat_ = co_await std::move(changing);
        }
        break;
      case RunEvent::tick: {
        // Each round has a fresh timer, so a tick is counted from the start of the round and not
        // from the previous tick.
        asio::steady_timer timer(executor_);
        timer.expires_after(request_.timing.tick);
        co_await timer.async_wait(asio::use_awaitable);
        break;
      }
    }
    co_return event;
  }

  // The Run's end: the turn dropped, an unfinished turn interrupted, the app-server stopped.
  asio::awaitable<void> end(const WorkerOutcome& outcome) {
    // The turn must have stopped before the server is touched: both would otherwise read from the
    // same connection, and the turn would still be using server_ when it is reset below.
    turn_task_.abort();
    auto joining = turn_task_.join();
    co_await std::move(joining);
    shut_down_platform_mcp();
    const bool unfinished = std::holds_alternative<wo::Failed>(outcome) ||
                            std::holds_alternative<wo::HeartbeatLost>(outcome);
    // active_turn is empty when Codex had not yet named a turn, or when turn() had its answer and
    // cleared it; there is nothing to interrupt then.
    if (unfinished && server_->active_turn) {
      auto [thread_id, turn_id] = std::move(*server_->active_turn);
      server_->active_turn.reset();
      // The reply is awaited for at most the interrupt limit and its result is dropped, because
      // the app-server is stopped next whatever it says.
      auto interrupting =
          server_->request("turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}},
                           request_.timing.interrupt_limit);
      (void)co_await std::move(interrupting);
    }
    auto stopping = server_->shutdown();
    co_await std::move(stopping);
    server_.reset();
  }

  // Runs the exchange with Codex in its required order: handshake, skills, thread, turn, answer.
  // An error of any step returns at once and outcome_of() turns it into the Run's failure.
  asio::awaitable<codex::Result<WorkerOutcome>> turn() {
    auto& server = *server_;
    const auto limit = request_.timing.request_limit;
    // T1: the handshake.
    auto initializing = server.initialize(limit);
    if (auto done = co_await std::move(initializing); !done) co_return std::unexpected(done.error());

    // T2: the Run's platform skills must be what Codex lists.
    if (!run_.platform_skills.empty()) {
      auto checking = check_platform_skills();
      if (auto checked = co_await std::move(checking); !checked) {
        co_return std::unexpected(checked.error());
      }
    }

    // T3-T6: the thread, resumed when the session names one.
    auto opening = open_thread();
    auto thread = co_await std::move(opening);
    if (!thread) co_return std::unexpected(thread.error());
    const auto& [thread_id, thread_result] = *thread;

    // T7: the prompt, and the session marked as taken by this turn. A save that meets the host
    // out of descriptors or memory waits for that to pass, as the start's other steps do; the
    // wait is part of the turn, so the Run's other endings still end it.
    const auto prompt = session_->prompt(run_, request_.input);
    // A plain reference for the lambda to capture; the string belongs to `thread`, which stays in
    // this frame during all tries.
    const std::string& native_id = thread_id;
    // The Run's own gate serves directly here, as open_thread() has already given up the plugins'
    // read guard.
    auto beginning = support::retry_through(request_.start_gate, [&]() -> support::Status {
      if (auto begun = session_->begin(native_id); !begun) return begun;
      return start_step_fault("session_begin");
    });
    if (auto begun = co_await std::move(beginning); !begun) {
      co_return std::unexpected(
          Error::protocol(std::move(begun.error()).context("native session could not be saved")));
    }

    // T8: the turn's parameters.
    json params = {{"threadId", thread_id},
                   {"input", json::array({{{"type", "text"}, {"text", prompt}}})},
                   {"outputSchema", schema_}};
    const auto input_directory = request_.scratch / "input";
    std::error_code ec;
    // Attached files lie outside the working directory, so their directory is added to the sandbox
    // policy the thread reported. Writable roots ["/w"] with the scratch directory "/s" become
    // ["/w", "/s/input"]. Without attachments or without that directory, no policy is sent with
    // the turn.
    if (has_attachments(request_.input) && stdfs::is_directory(input_directory, ec)) {
      const auto* sandbox = pointer(thread_result, "/sandbox");
      if (sandbox == nullptr || !sandbox->is_object()) co_return std::unexpected(Error::protocol());
      // A copy, so that the policy's other members go back to Codex as it reported them. Only a
      // "workspaceWrite" policy with an array of roots can be extended this way; any other is a
      // protocol error.
      json policy = *sandbox;
      const auto* type = string_at(policy, "/type");
      auto roots = policy.find("writableRoots");
      if (type == nullptr || *type != "workspaceWrite" || roots == policy.end() ||
          !roots->is_array()) {
        co_return std::unexpected(Error::protocol());
      }
      auto input_text = path_text(input_directory);
      if (!input_text) co_return std::unexpected(Error::protocol());
      roots->push_back(std::move(*input_text));
      params["sandboxPolicy"] = std::move(policy);
    }

    // T9-T10: the turn itself.
    auto following = follow_turn(thread_id, std::move(params));
    if (auto followed = co_await std::move(following); !followed) {
      co_return std::unexpected(followed.error());
    }

    // T11: the answer.
    if (!session_->complete(run_)) co_return std::unexpected(Error::protocol());
    // Cleared before the answer is worked on, so that a failure from here on makes end() send no
    // interrupt for a turn that has completed.
    server.active_turn.reset();
    // A turn that completed without an agent message gives an empty text, which goes through the
    // same evaluation as any other.
    auto text = runs::redact_run_scratch_directory(final_text_.value_or(""), request_.scratch);
    // Reading the result and its artifacts is blocking work, so it is handed off. The text, the
    // paths and the store are captured by value, but the claimed Run only by reference, so it must
    // outlive this work.
    auto finishing = support::await_blocking(
        [text = std::move(text), &run = run_, cwd = request_.working_directory,
         output = artifact_output(), store = request_.artifacts] {
          return codex::terminal_result_with_artifacts(text, run.enabled_structured_results, run,
                                                       cwd, output, *store);
        });
    co_return co_await std::move(finishing);
  }

  // Gives Codex the skills directory, then requires each of the Run's platform skills in its
  // listing, enabled and at the expected file. The listing must come after the root is set, and
  // forces a reload so that it reflects the new root.
  asio::awaitable<codex::Result<void>> check_platform_skills() {
    auto& server = *server_;
    const auto limit = request_.timing.request_limit;
    auto root = path_text(*skills_directory_);
    if (!root) co_return std::unexpected(Error::platform_skills_unavailable());
    auto setting = server.request("skills/extraRoots/set", {{"extraRoots", {*root}}}, limit);
    if (auto set = co_await std::move(setting); !set) co_return std::unexpected(set.error());
    auto listing =
        server.request("skills/list", {{"cwds", {cwd_}}, {"forceReload", true}}, limit);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error());
    const auto data = listed->find("data");
    if (data == listed->end() || !data->is_array()) {
      co_return std::unexpected(Error::platform_skills_unavailable());
    }
    for (const auto& skill : run_.platform_skills) {
      // Both sides are compared in canonical form, so a path that Codex spells through a link
      // still matches. A skill of the same name from another directory does not.
      const auto expected = canonical_or_none(*skills_directory_ / skill.name / "SKILL.md");
      if (!expected) co_return std::unexpected(Error::platform_skills_unavailable());
      bool found = false;
      for (const auto& entry : *data) {
        const auto* skills = pointer(entry, "/skills");
        if (skills == nullptr || !skills->is_array()) continue;
        for (const auto& listed_skill : *skills) {
          const auto* name = string_at(listed_skill, "/name");
          const auto* path = string_at(listed_skill, "/path");
          const auto* enabled = pointer(listed_skill, "/enabled");
          // An entry that lacks a member is passed over, not treated as an error. `enabled` must
          // be the boolean true; a text "true" compares unequal.
          if (name == nullptr || *name != skill.name || path == nullptr || enabled == nullptr ||
              *enabled != true) {
            continue;
          }
          const auto listed_path = canonical_or_none(*path);
          if (listed_path && *listed_path == *expected) found = true;
        }
      }
      // One missing skill is enough to fail the turn before a thread is opened.
      if (!found) co_return std::unexpected(Error::platform_skills_unavailable());
    }
    co_return codex::Result<void>{};
  }

  // The thread id and the thread request's result.
  asio::awaitable<codex::Result<std::pair<std::string, json>>> open_thread() {
    auto& server = *server_;
    const auto limit = request_.timing.request_limit;
    // Moves config_ away, so this method can run only once per Run.
    auto params = codex::thread_params(cwd_, developer_instructions_, run_.resolved_model_id,
                                       std::move(config_));
    std::optional<std::string> resumed_from;
    // Only an initial value, as the type needs one; both branches below replace it.
    codex::Result<json> result = std::unexpected(Error::protocol());
    if (!session_->record.native_id.empty()) {
      resumed_from = session_->record.native_id;
      params["threadId"] = *resumed_from;
      params["excludeTurns"] = true;
      // `params` is passed as a copy, because a resume that finds no session reuses it for a new
      // thread.
      auto resuming = server.request("thread/resume", params, limit);
      result = co_await std::move(resuming);
      // Only an error saying that this very session is missing leads to a new thread. Any other
      // failure of the resume is returned as it is, and the session stays unchanged.
      if (!result && result.error().missing_session(*resumed_from)) {
        session_->rebuild();
        // These two members belong to the resume; without them the request equals that of a first
        // start.
        params.erase("threadId");
        params.erase("excludeTurns");
        auto starting = server.request("thread/start", std::move(params), limit);
        result = co_await std::move(starting);
      }
    } else {
      auto starting = server.request("thread/start", std::move(params), limit);
      result = co_await std::move(starting);
    }
    // Codex has answered the thread request, so plugin installs may go on. This stands before the
    // error check so that a failed request gives the guard up as well.
    plugin_read_.reset();
    if (!result) co_return std::unexpected(result.error());
    const auto* id = string_at(*result, "/thread/id");
    if (id == nullptr || !support::Uuid::parse(*id)) co_return std::unexpected(Error::protocol());
    std::string thread_id = *id;
    // With a replayed history the thread may have a new id, and the user gets the resume notice.
    // Without one, a resume of thread A that returns thread B is a protocol error.
    if (session_->replay_history) {
      request_.live.try_delta(request_.config.host_id, run_.run_id, 1, support::Uuid::v4(),
                              std::string(RESUME_NOTICE));
    } else if (resumed_from && *resumed_from != thread_id) {
      co_return std::unexpected(Error::protocol());
    }
    co_return std::pair(std::move(thread_id), std::move(*result));
  }

  // Writes "turn/start" and reads until the turn has both its answer and its completion.
  asio::awaitable<codex::Result<void>> follow_turn(const std::string& thread_id, json params) {
    auto& server = *server_;
    // The request is written by hand because notifications of the turn may arrive before its
    // answer and have to be handled here in the meantime. The id comes from the server's counter,
    // so it repeats none taken before.
    const auto turn_request_id = ++server.next_id;
    auto writing = server.write(
        {{"id", turn_request_id}, {"method", "turn/start"}, {"params", std::move(params)}});
    if (auto written = co_await std::move(writing); !written) {
      co_return std::unexpected(written.error());
    }
    asio::steady_timer deadline(executor_);
    // Set once, outside the loop: notifications do not extend the time allowed for the answer.
    // After the answer there is no limit here, and a long turn is ended only by itself or by
    // supervise().
    deadline.expires_after(request_.timing.request_limit);
    bool answered = false;
    bool completed = false;
    while (true) {
      codex::Result<json> message = std::unexpected(Error::transport());
      if (!answered) {
        auto race = server.next() || deadline.async_wait(asio::use_awaitable);
        auto got = co_await std::move(race);
        // Index 0 is a received message; the other alternative means that the deadline came first.
        if (got.index() != 0) co_return std::unexpected(Error::transport());
        message = std::get<0>(std::move(got));
      } else {
        auto reading = server.next();
        message = co_await std::move(reading);
      }
      if (!message) co_return std::unexpected(message.error());

      if (const auto id = message->find("id"); id != message->end()) {
        // Anything with an id is held to be the one answer awaited. A second answer, an id that is
        // no unsigned number or the id of another request ends the turn.
        if (answered || !id->is_number_unsigned() || id->get<std::uint64_t>() != turn_request_id) {
          co_return std::unexpected(Error::protocol());
        }
        auto result = codex::response_result(*message);
        if (!result) co_return std::unexpected(result.error());
        const auto* turn_id = string_at(*result, "/turn/id");
        if (turn_id == nullptr) co_return std::unexpected(Error::protocol());
        if (auto set = set_active_turn(server, thread_id, *turn_id); !set) {
          co_return std::unexpected(set.error());
        }
        answered = true;
        // The completion can overtake the answer: after "turn/started", "turn/completed" and then
        // the answer, the turn ends here. In the usual order it ends at the "completed" status
        // below.
        if (completed) co_return codex::Result<void>{};
        continue;
      }
      const auto* method = string_at(*message, "/method");
      if (method == nullptr) co_return std::unexpected(Error::protocol());
      // Stands in for absent params; static because `notification` is a reference to it. It has no
      // thread id, so such a message is skipped just below.
      static const json kNoParams = json::object();
      const auto params_member = message->find("params");
      const json& notification = params_member != message->end() ? *params_member : kNoParams;
      const auto* notified_thread = string_at(notification, "/threadId");
      if (notified_thread == nullptr || *notified_thread != thread_id) continue;

      if (*method == "turn/started") {
        const auto* turn_id = string_at(notification, "/turn/id");
        if (turn_id == nullptr) co_return std::unexpected(Error::protocol());
        if (auto set = set_active_turn(server, thread_id, *turn_id); !set) {
          co_return std::unexpected(set.error());
        }
      } else if (*method == "item/completed") {
        // An item that arrives before the turn is known, or that belongs to another turn, cannot
        // become the answer.
        if (!active_turn_matches(server, notification)) continue;
        const auto* type = string_at(notification, "/item/type");
        if (type == nullptr || *type != "agentMessage") continue;
        const auto* text = string_at(notification, "/item/text");
        if (text == nullptr) co_return std::unexpected(Error::protocol());
        // Each completed agent message replaces the one before: "Looking" followed by "Done"
        // leaves "Done" as the answer.
        final_text_ = *text;
      } else if (*method == "turn/completed") {
        const auto* turn_id = string_at(notification, "/turn/id");
        // Completions of other turns on this thread are ignored, as is one that comes before the
        // turn's id is known.
        if (!server.active_turn || turn_id == nullptr || *turn_id != server.active_turn->second) {
          continue;
        }
        const auto* status = string_at(notification, "/turn/status");
        if (status == nullptr) co_return std::unexpected(Error::protocol());
        if (*status == "completed") {
          completed = true;
          if (answered) co_return codex::Result<void>{};
        } else if (*status == "failed" || *status == "interrupted") {
          co_return std::unexpected(Error::turn_failed());
        } else {
          co_return std::unexpected(Error::protocol());
        }
      } else if (*method == "error") {
        if (!active_turn_matches(server, notification)) continue;
        const auto* retry = pointer(notification, "/willRetry");
        // An error that Codex will retry only reports progress. If willRetry is missing or
        // anything but true, the turn has failed.
        if (retry == nullptr || *retry != true) co_return std::unexpected(Error::turn_failed());
        request_.live.try_progress(request_.config.host_id, run_.run_id,
                                   protocol::RunProgressStage::thinking, std::nullopt);
      }
    }
  }

  // The one place that names this directory: it is created during the preparation and read for
  // artifacts after the turn, and both must agree.
  stdfs::path artifact_output() const { return request_.scratch / "artifact-output"; }

  // Can run twice in one Run, first in supervise() and then in end(), so the projection's
  // shutdown() has to bear a second call.
  void shut_down_platform_mcp() {
    auto* projection = request_.projection;
    if (projection != nullptr && projection->platform_mcp) projection->platform_mcp->shutdown();
  }

  void push_trace(const protocol::TraceEvent& event) {
    trace_->push(event, request_.scratch, *request_.client, request_.config);
  }

  const CodexCliAdapter& adapter_;
  CodexRun& request_;
  const protocol::ClaimedRun& run_;
  asio::any_io_executor executor_;
  // Optional so that execute() can drop it after the flush, while the runner still exists.
  std::optional<TraceBuffer> trace_;
  NativeCliTrace span_;
  std::minstd_rand order_rng_;

  json schema_;
  std::string developer_instructions_;
  std::string cwd_;
  json config_;
  std::optional<stdfs::path> skills_directory_;
  std::optional<NativeSession> session_;
  // Set from the spawn until end() resets it; the turn task may use it only in between.
  std::optional<AppServer> server_;
  // Held, when the Run has projected plugins, from before the configuration until the thread
  // request is answered, except while wait_to_start() waits.
  std::optional<support::AsyncRwLock::ReadGuard> plugin_read_;
  // The read guard could not be taken again after a wait to start.
  bool plugins_changing_ = false;
  SpawnedTask turn_task_;
  std::optional<WorkerOutcome> turn_result_;
  // A heartbeat change that was received but not yet judged by supervise().
  std::optional<bool> pending_heartbeat_;
  // Text of the latest agent message of the followed turn; none until one has completed.
  std::optional<std::string> final_text_;
};

}  // namespace

// The request is taken by value and so lives in this coroutine's frame. The runner holds only
// references to it and to the adapter, so the adapter must outlive the Run.
asio::awaitable<WorkerOutcome> CodexCliAdapter::run_with_heartbeat(CodexRun request) const {
  CodexRunner runner(*this, request, co_await asio::this_coro::executor);
  auto executing = runner.execute();
  co_return co_await std::move(executing);
}

}  // namespace velmor::engines
