// One Codex Run at the library level against a scripted app-server that records every line it
// receives: the thread (started or resumed), the turn, its answer, the supervision, and no
// app-server left afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "engines/child_process.hpp"
#include "engines/codex_cli.hpp"
#include "engines/codex_marketplaces.hpp"
#include "engines/codex_native_plugins.hpp"
#include "engines/codex_thread.hpp"
#include "engines/engine_start.hpp"
#include "engines/native_session.hpp"
#include "engines/outcome_description.hpp"
#include "runs/start_message.hpp"
#include "support/claimed_runs.hpp"
#include "support/digest.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/scripted_model.hpp"

namespace velmor::engines {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::RunFailureReason;

// execute() writes a small shell program that runs this script. The script gets the path of the
// scenario file first, then the record file, and after them whatever arguments the adapter passed.
const char* kScript = VELMOR_SOURCE_DIR "/tests/engines/fixtures/fake_codex_app_server.py";
// kHost and kRun together fix the Run's scratch directory, so a test can work out a path below it
// before execute() has created it, as the platform skills test does.
const support::Uuid kHost = *support::Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
const support::Uuid kRun = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000001");
const support::Uuid kConversation = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000002");
const support::Uuid kMessage = *support::Uuid::parse("11111111-2222-4333-8444-555555555555");
// The thread that the scripted app-server normally hands out. kOldThread is also a well-formed id
// but a different one, so a test can tell "another thread" apart from "a malformed thread id".
const std::string kThread = "019a0000-0000-7000-8000-0000000000a1";
const std::string kOldThread = "019a0000-0000-7000-8000-0000000000a0";
const std::string kTurn = "turn-1";
// The agent's last message has to be JSON of this shape. Only its body shows in the described
// outcome, which is why tests that use it expect {"completed": "Hello"}.
const std::string kAnswer =
    R"({"kind":"text","body":"Hello","name":"","payload_json":"{}","artifacts":[]})";

// The one enabled result, "verdict", feeds both the output schema the turn is expected to carry
// and the instructions digest that seed_session records. Tests derive those from the run instead
// of spelling them out, so a change here carries through.
protocol::ClaimedRun codex_run() {
  auto run = test::pi_claimed_run(kRun, kConversation, kMessage);
  run.engine_protocol = "codex";
  run.enabled_structured_results = {{"verdict", "The verdict", json::object(), 4096, false}};
  return run;
}

// The scenario is a JSON array of one-key steps, and the key says what the app-server does next.
// An "expect" step names the method of the client message that the script waits for before it goes
// on.
json expect(const char* method) { return {{"expect", method}}; }
json reply(json value) { return {{"reply", std::move(value)}}; }
// The message has no "id", which in JSON-RPC makes it a notification that wants no answer. The
// case "a request to the client" builds its step by hand because it needs an id.
json notify(const char* method, json params) {
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}
// The default is a sandbox that may be widened with further writable roots and starts with none.
// The attachment test passes a "readOnly" one instead to get a thread that cannot take them.
json thread_result(const std::string& id, json sandbox = {{"type", "workspaceWrite"},
                                                          {"writableRoots", json::array()}}) {
  return {{"thread", {{"id", id}}}, {"sandbox", std::move(sandbox)}};
}
json turn_started(const std::string& thread = kThread) {
  return notify("turn/started", {{"threadId", thread}, {"turn", {{"id", kTurn}}}});
}
// The text is passed as a string inside the item, so the structured answer is JSON within JSON and
// is parsed a second time by the Run.
json agent_message(const std::string& text, const std::string& thread = kThread) {
  return notify("item/completed", {{"threadId", thread},
                                   {"turnId", kTurn},
                                   {"item", {{"type", "agentMessage"}, {"text", text}}}});
}
// The status decides how the Run ends: "completed" goes on to read the last agent message,
// "failed" gives codex.turn_failed, and a value such as "paused" counts as a breach of the
// protocol.
json turn_completed(const char* status = "completed", const std::string& thread = kThread) {
  return notify("turn/completed",
                {{"threadId", thread}, {"turn", {{"id", kTurn}, {"status", status}}}});
}

// The handshake and a fresh thread.
json opening() {
  // The elements are objects and not [string, value] pairs, so nlohmann::json turns the braces
  // into an array of steps rather than one object.
  return {expect("initialize"), reply(json::object()), expect("initialized"),
          expect("thread/start"), reply(thread_result(kThread))};
}
// `opening`, then `turn` after "turn/start" arrived.
json scenario_of(json turn, json open = opening()) {
  // Both arguments are taken by value, so the steps can be moved out without touching the caller's
  // JSON. A test that resumes a thread or lists skills passes its own opening and still gets the
  // "turn/start" expectation placed between the two parts.
  json steps = std::move(open);
  steps.push_back(expect("turn/start"));
  for (auto& step : turn) steps.push_back(std::move(step));
  return steps;
}
// The usual turn: started, answered, one agent message, completed.
json answered_turn(const std::string& text = kAnswer) {
  // The started notification is sent before the reply to "turn/start", so even the usual turn
  // checks that the Run copes with a notification that overtakes the answer to its request.
  return {turn_started(), reply({{"turn", {{"id", kTurn}}}}), agent_message(text),
          turn_completed()};
}

using test_outcomes::describe;
using test_outcomes::failed;
json codex_failure(const char* code) { return failed(RunFailureReason::engine_failed, code); }
json plugins_changing() {
  return failed(RunFailureReason::runtime_capability_unavailable,
                "codex.plugins_changing: a Codex plugin install, removal or refresh is under way");
}

// Clears a test hook when the scope ends, however it ends: a failed assertion must not leave it
// set for later tests.
template <typename Hook>
class ResetOnExit {
 public:
  // Keeps a reference, so the hook must outlive this object. Assigning nullptr empties a
  // std::function, which is how the engine code sees that no fault is wanted. Copying is deleted
  // so that one scope alone is responsible for the clearing.
  explicit ResetOnExit(Hook& hook) : hook_(hook) {}
  ~ResetOnExit() { hook_ = nullptr; }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Hook& hook_;
};

// What a test may do while the Run runs.
struct Controls {
  // Optional so that a test can destroy the sender with reset(), which closes the watch while the
  // Run still holds its receiver. Sending a new state through it is the other way to lose the
  // heartbeat.
  std::optional<runs::HeartbeatSender> heartbeat;
  support::CancellationToken platform_token;  // of the projection's platform MCP server
};

// The defaults describe a plain Run: no projection, no recorded thread, no attachments and the
// scripted app-server. A test sets only what it is about. execute() takes a copy, so the test may
// still read its scenario afterwards.
struct Scenario {
  json steps;
  protocol::ClaimedRun run = codex_run();
  std::optional<json> mcp_servers;           // a projection with these servers
  bool platform_mcp = false;                 // a projection holding a platform MCP server
  std::vector<std::string> plugin_directories;  // a projection with these plugins
  std::optional<std::string> recorded_thread;  // the session names this thread
  bool attachments = false;
  std::size_t live_frames = 0;  // frames the platform must have before the runtime goes
  CodexRunTiming timing{30s, 20ms, 5s, 1s};
  // Runs alongside the Run and may block, for example while it polls for a message. It returns
  // void, so ASSERT macros may be used in it, but a failed one only leaves this function and does
  // not stop the Run.
  std::function<void(Controls&)> during;
  std::optional<CodexCliAdapter> adapter;  // none: the scripted app-server
  // Asked when a step of the start fails, with the error as its argument. The awaited bool says
  // whether that step may be tried again. Empty by default, as most scenarios inject no such
  // failure.
  support::RetryGate start_gate;
};

// The temporary directory, the record file, the session directory and the fake platform belong to
// the test and not to a single Run. A test that calls execute() more than once therefore clears
// whatever the next Run must not inherit.
class CodexRunTest : public ::testing::Test {
 protected:
  CodexRunTest() { test::ensure_logging(); }
  void SetUp() override {
    store_ = *runs::ArtifactStore::open(temp_ / "artifacts");
    stdfs::create_directories(work_);
  }

  // Writes the scenario and the program, performs one Run on a runtime of its own and returns its
  // outcome. The record file, session directory and platform requests stay behind for the test to
  // inspect. Throws if the coroutine gave up before there was an outcome.
  WorkerOutcome execute(Scenario scenario) {
    std::ofstream(temp_ / "scenario.json") << scenario.steps.dump();
    const auto program = stdfs::path(temp_.path()) / "codex";
    // `exec` replaces the shell with Python under the same process id, so the pid that the script
    // records is that of the child the adapter spawned, and execute() can later check that very
    // process. The adapter's own arguments follow through "$@".
    std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 " << kScript << " " << temp_ / "scenario.json"
                           << " " << record_ << " \"$@\"\n";
    // A file made by ofstream is not executable, and without this the spawn would fail.
    stdfs::permissions(program, stdfs::perms::owner_all);
    // CODEX_HOME is the directory in which install_native_plugin puts Codex's copy of the plugin
    // and its config.toml. The two must stay the same, or a projected plugin would not match the
    // home its receipt names.
    const CodexCliAdapter adapter =
        scenario.adapter ? *scenario.adapter
                         : CodexCliAdapter{program, {{"PATH", "/usr/bin:/bin"},
                                                     {"CODEX_HOME", temp_ / "native-codex"}}};
    // The run loop creates the engine session directory before the Run.
    stdfs::create_directories(session_);
    if (scenario.recorded_thread) seed_session(scenario.run, *scenario.recorded_thread);

    // Filled from inside the coroutine, whose own result is void. It stays empty if the scratch
    // directory cannot be made, and the check after the runtime turns that into an exception.
    std::optional<WorkerOutcome> outcome;
    support::Runtime runtime(2);
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto [sender, receiver] = runs::make_heartbeat_watch();
      Controls controls;
      controls.heartbeat.emplace(std::move(sender));
      auto scratch = runs::RunScratchDirectory::create(kHost, scenario.run.run_id);
      // EXPECT with a separate co_return, because the ASSERT macros contain a plain `return`,
      // which is not allowed in a coroutine.
      EXPECT_TRUE(scratch);
      if (!scratch) co_return;
      // Only the path is kept for the test, which compares it with the sandbox roots after the
      // coroutine and its scratch object are gone.
      scratch_ = scratch->path();
      auto input = runs::project_worker_input(scenario.run.input, {});
      EXPECT_TRUE(input);
      if (scenario.attachments) {
        // The directory is made because it becomes a writable root of the turn. The file a.txt is
        // only named in the input and is not written.
        stdfs::create_directories(scratch_ / "input");
        (*input)["messages"][0]["attachments"] = {{{"attachment_id", kMessage.to_string()},
                                                   {"name", "a.txt"},
                                                   {"media_type", "text/plain"},
                                                   {"path", (scratch_ / "input/a.txt").string()}}};
      }
      // Stays empty unless the scenario asks for servers or plugins, and the request then carries
      // a null pointer. Tests without capabilities thus cover a Run that has no projection at all.
      std::optional<runs::CapabilityProjection> projection;
      if (scenario.mcp_servers || scenario.platform_mcp || !scenario.plugin_directories.empty()) {
        projection.emplace();
        projection->plugin_directories = scenario.plugin_directories;
        // The release install_native_plugin projects.
        projection->plugin_content_digests.assign(scenario.plugin_directories.size(),
                                                  std::string(64, 'c'));
      }
      if (scenario.mcp_servers) projection->mcp_servers = *scenario.mcp_servers;
      if (scenario.platform_mcp) {
        // The token given here is tied to the one in `controls`, so cancelling that one from
        // `during` is how a test makes the platform server's connection count as lost. Nothing
        // needs to listen at the address for this.
        projection->platform_mcp.emplace("http://127.0.0.1:1/mcp", std::string(64, 'a'),
                                         controls.platform_token, [] {});
      }
      // The request below holds pointers to the client, the claimed run and the projection. They
      // are locals that live until the coroutine ends, which is after the Run has been awaited.
      const support::http::Client client;
      const runs::ServerConfig config{platform_.url(), kHost, "host-bearer"};
      auto live = runs::LivePresentationSink::start(executor, platform_.url(), kHost, "host-bearer");
      CodexRun request{&scenario.run,
                       &client,
                       config,
                       live,
                       receiver,
                       0,
                       work_,
                       session_,
                       scratch_,
                       std::move(*input),
                       projection ? &*projection : nullptr,
                       store_,
                       scenario.timing,
                       scenario.start_gate};
      std::future<void> acting;
      // Launched before the Run, since this coroutine is suspended from the moment it awaits the
      // Run until the outcome is there. use_future gives a handle that can be joined afterwards.
      if (scenario.during) {
        auto act = support::await_blocking([&] { scenario.during(controls); });
        acting = asio::co_spawn(executor, std::move(act), asio::use_future);
      }
      auto running = adapter.run_with_heartbeat(std::move(request));
      outcome = co_await std::move(running);
      // Live frames are sent by a task of this runtime: they must be out before it ends.
      if (scenario.live_frames > 0) {
        auto arriving = support::await_blocking([&] {
          return test::eventually([&] { return live_frames().size() >= scenario.live_frames; });
        });
        EXPECT_TRUE(co_await std::move(arriving));
      }
      // The action refers to `scenario` and `controls` through references, so it must have
      // returned before this coroutine ends and destroys `controls`.
      if (acting.valid()) {
        auto joining = support::await_blocking([&] { acting.wait(); });
        co_await std::move(joining);
      }
    }());
    // No app-server outlives its Run.
    if (const auto pid = recorded_pid()) {
      EXPECT_TRUE(test::process_ends(*pid));
    }
    if (!outcome) throw std::runtime_error("the Run did not execute");
    return std::move(*outcome);
  }

  // Leaves the session directory as an earlier Run with the same instructions would have: a record
  // naming the thread, with the digest of this run's own instructions. The digest is computed from
  // `run`, so change the run's instructions or results before execute() and not after.
  void seed_session(const protocol::ClaimedRun& run, const std::string& thread) {
    NativeSessionRecord record;
    record.native_id = thread;
    record.instructions_sha256 = support::sha256_hex(
        *codex::terminal_result_instructions(run.instructions, run.enabled_structured_results));
    stdfs::create_directories(session_);
    std::ofstream(session_ / NATIVE_SESSION_FILE) << write_native_session_record(record);
  }

  // The messages the app-server received.
  std::vector<json> received() const {
    // Reads the file anew on each call, so polling with it sees messages that arrive later.
    // Without a file the result is empty. The "pid" line is the script's own entry and not a
    // message.
    std::ifstream in(record_);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("pid ")) lines.push_back(json::parse(line));
    }
    return lines;
  }
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (auto& line : received()) {
      // A message without a method, such as the client's answer to a request, reads as an empty
      // name and so is not counted under a real one.
      if (line.value("method", "") == method) out.push_back(line);
    }
    return out;
  }
  // Tests use nullopt as proof that no app-server was started. That holds only if the record file
  // was absent, emptied or removed before the Run, since an earlier Run's pid would be found
  // otherwise.
  std::optional<pid_t> recorded_pid() const {
    std::ifstream in(record_);
    std::string word;
    pid_t pid = 0;
    if (in >> word >> pid && word == "pid") return pid;
    return std::nullopt;
  }
  // Holds the frames of all Runs of the test so far, because the platform is not reset between
  // them. A test with several Runs has to compare with the count it took before.
  std::vector<json> live_frames() const {
    std::vector<json> frames;
    for (auto& r : platform_.requests("WS /runtime/v1/stream")) frames.push_back(r["json"]);
    return frames;
  }
  std::optional<NativeSessionRecord> session_record() const {
    std::ifstream in(session_ / NATIVE_SESSION_FILE);
    std::stringstream text;
    text << in.rdbuf();
    auto record = read_native_session_record(text.str());
    if (!record) return std::nullopt;
    return *record;
  }

  // Must stay the first member: the paths and the scoped directory below are initialised from it
  // in order of declaration, and it is destroyed after them.
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
  test::FakePlatform platform_;
  std::shared_ptr<runs::ArtifactStore> store_;
  stdfs::path work_ = stdfs::path(temp_.path()) / "work";
  stdfs::path session_ = stdfs::path(temp_.path()) / "session";
  // Set anew by each execute() and empty until then, so it is of use only after a Run.
  stdfs::path scratch_;
  std::string record_ = temp_ / "received.txt";
};

TEST_F(CodexRunTest, FreshThreadCompletes) {
  Scenario scenario;
  scenario.steps = scenario_of(answered_turn());
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));

  const auto starts = received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& params = starts[0]["params"];
  EXPECT_EQ(params["cwd"], work_.string());
  EXPECT_EQ(params["model"], "model-1");
  EXPECT_EQ(params["sandbox"], "workspace-write");
  EXPECT_EQ(params["config"], json::object());
  EXPECT_FALSE(params.contains("threadId"));
  // The run's own instructions come first, then a blank line, then the text on how to return the
  // final JSON.
  EXPECT_TRUE(params["developerInstructions"].get<std::string>().starts_with("Be brief.\n\nReturn JSON"));
  // No platform skills: Codex is not asked about them.
  EXPECT_TRUE(received("skills/extraRoots/set").empty());
  EXPECT_TRUE(received("skills/list").empty());
  const auto turns = received("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["params"]["threadId"], kThread);
  EXPECT_EQ(turns[0]["params"]["outputSchema"],
            codex::structured_result_output_schema(scenario.run.enabled_structured_results));
  // The thread's own sandbox suffices here. A policy is sent with the turn only when attachments
  // need another root, which AttachmentsWidenTheSandbox covers.
  EXPECT_FALSE(turns[0]["params"].contains("sandboxPolicy"));
  EXPECT_TRUE(received("turn/interrupt").empty());
  // The session now names the thread and is clean.
  const auto record = session_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->native_id, kThread);
  EXPECT_FALSE(record->dirty);
}

TEST_F(CodexRunTest, ResumesTheRecordedThread) {
  Scenario scenario;
  scenario.recorded_thread = kThread;
  scenario.steps = scenario_of(answered_turn(), {expect("initialize"), reply(json::object()),
                                                 expect("initialized"), expect("thread/resume"),
                                                 reply(thread_result(kThread))});
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));
  const auto resumes = received("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], kThread);
  EXPECT_EQ(resumes[0]["params"]["excludeTurns"], true);
  EXPECT_TRUE(received("thread/start").empty());
  // A thread that was resumed lost nothing, so no notice goes to the conversation. The next test
  // is the counterpart, where the thread is gone.
  EXPECT_TRUE(live_frames().empty());
}

TEST_F(CodexRunTest, MissingThreadStartsAfreshWithTheResumeNotice) {
  Scenario scenario;
  scenario.recorded_thread = kOldThread;
  // The notice is sent by a background task, so execute() has to wait for this one frame before
  // its runtime ends.
  scenario.live_frames = 1;
  scenario.steps = scenario_of(
      answered_turn(),
      {expect("initialize"), reply(json::object()), expect("initialized"),
       expect("thread/resume"),
       {{"reply_error", {{"code", -32600}, {"message", "thread not found: " + kOldThread}}}},
       expect("thread/start"), reply(thread_result(kThread))});
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));
  const auto starts = received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  // The start after the failed resume must be a fresh request. Neither the old thread id nor the
  // option meant for resuming may be carried over into it.
  EXPECT_FALSE(starts[0]["params"].contains("threadId"));
  EXPECT_FALSE(starts[0]["params"].contains("excludeTurns"));
  ASSERT_TRUE(test::eventually([&] { return !live_frames().empty(); }));
  const auto frame = live_frames().at(0);
  EXPECT_EQ(frame["type"], "run_text_delta");
  EXPECT_EQ(frame["sequence"], 1);
  EXPECT_EQ(frame["delta"], std::string(RESUME_NOTICE));
  // The record must move on to the new thread, or the next Run would ask for the missing one
  // again.
  EXPECT_EQ(session_record()->native_id, kThread);
}

TEST_F(CodexRunTest, TurnEndings) {
  const std::string second =
      R"({"kind":"text","body":"Second","name":"","payload_json":"{}","artifacts":[]})";
  const json answer = reply({{"turn", {{"id", kTurn}}}});
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // Written out as text because building and dumping a JSON value 200,000 levels deep would
  // recurse that far in the test itself. In the scenario it is merely a long string, sent as it
  // is, with the newline that ends a message.
  const json deep_item = {
      {"raw", R"({"method":"item/completed","params":{"threadId":")" + kThread + R"(","turnId":")" +
                  kTurn + R"(","item":{"type":"mcpToolCall","arguments":)" + deep + "}}}\n"}};
  // Each case is a full script and the outcome it must lead to. With two agent messages the last
  // one counts, so the result is "Second". Notifications that name kOldThread must change nothing,
  // even a failed turn. A second answer or a second turn id on the Run's own thread is a protocol
  // error.
  const struct {
    const char* name;
    json steps;
    json expected;
  } cases[] = {
      {"a notification nested deeper than the reader keeps is no fault",
       scenario_of({turn_started(), answer, deep_item, agent_message(kAnswer), turn_completed()}),
       {{"completed", "Hello"}}},
      {"resumed under another id",
       {expect("initialize"), reply(json::object()), expect("initialized"), expect("thread/resume"),
        reply(thread_result(kThread))},
       codex_failure("codex.protocol_invalid")},
      {"completed before its answer",
       scenario_of({turn_started(), agent_message(kAnswer), turn_completed(), answer}),
       {{"completed", "Hello"}}},
      {"two agent messages",
       scenario_of({turn_started(), answer, agent_message(kAnswer), agent_message(second),
                    turn_completed()}),
       {{"completed", "Second"}}},
      {"no agent message", scenario_of({turn_started(), answer, turn_completed()}),
       codex_failure("codex.structured_result_invalid")},
      {"another thread's notifications are ignored",
       scenario_of({turn_started(), answer, agent_message("x", kOldThread),
                    turn_completed("failed", kOldThread), agent_message(kAnswer),
                    turn_completed()}),
       {{"completed", "Hello"}}},
      {"a retried error goes on",
       scenario_of({turn_started(), answer,
                    notify("error", {{"threadId", kThread},
                                     {"turnId", kTurn},
                                     {"willRetry", true},
                                     {"error", {{"message", "again"}}}}),
                    agent_message(kAnswer), turn_completed()}),
       {{"completed", "Hello"}}},
      {"a final error fails the turn",
       scenario_of(
           {turn_started(), answer,
            notify("error", {{"threadId", kThread}, {"turnId", kTurn}, {"willRetry", false}})}),
       codex_failure("codex.turn_failed")},
      {"a failed turn", scenario_of({turn_started(), answer, turn_completed("failed")}),
       codex_failure("codex.turn_failed")},
      {"an unknown status", scenario_of({turn_started(), answer, turn_completed("paused")}),
       codex_failure("codex.protocol_invalid")},
      {"a second turn answer", scenario_of({turn_started(), answer, answer}),
       codex_failure("codex.protocol_invalid")},
      {"another turn started",
       scenario_of({turn_started(),
                    notify("turn/started", {{"threadId", kThread}, {"turn", {{"id", "turn-2"}}}})}),
       codex_failure("codex.protocol_invalid")},
      {"a request to the client",
       scenario_of(
           {{{"send", {{"id", 9}, {"method", "item/tool/requestUserInput"}, {"params", {}}}}}}),
       codex_failure("codex.interactive_request_unsupported")},
      {"a thread id that is not a UUID",
       {expect("initialize"), reply(json::object()), expect("initialized"), expect("thread/start"),
        reply(thread_result("not-a-uuid"))},
       codex_failure("codex.protocol_invalid")},
      {"a refused thread",
       {expect("initialize"),
        reply(json::object()),
        expect("initialized"),
        expect("thread/start"),
        {{"reply_error", {{"code", -32600}, {"message", "no"}}}}},
       codex_failure("codex.request_failed")},
      {"the app-server exits",
       {expect("initialize"), {{"exit", 0}}},
       codex_failure("codex.transport_failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.steps = c.steps;
    // Selected by the case's name, so renaming that case also means changing this line. The
    // session names kOldThread while the app-server answers with kThread, and this mismatch is
    // what the case is about.
    if (std::string_view(c.name) == "resumed under another id") scenario.recorded_thread = kOldThread;
    std::ofstream(record_, std::ios::trunc).close();
    // A completed Run leaves a session that names kThread. Were it kept, the next case would send
    // "thread/resume" while its script expects "thread/start".
    stdfs::remove_all(session_);
    const auto outcome = execute(scenario);
    EXPECT_EQ(describe(outcome), c.expected);
    // A turn that did not finish is interrupted once it has an active turn.
    const bool active = c.steps.dump().find("turn/started") != std::string::npos ||
                        c.steps.dump().find(R"("reply":{"turn")") != std::string::npos;
    // Here the turn itself completed and only its answer was unusable, so there is nothing left to
    // interrupt. The other failures with an active turn, including one reported as "failed", must
    // send exactly one interrupt.
    const bool finished = c.expected == codex_failure("codex.structured_result_invalid");
    if (std::holds_alternative<worker_outcome::Failed>(outcome) && active && !finished) {
      EXPECT_EQ(received("turn/interrupt").size(), 1u);
    }
  }
}

TEST_F(CodexRunTest, RetriedErrorOffersAThinkingFrame) {
  Scenario scenario;
  scenario.live_frames = 1;
  scenario.steps = scenario_of(
      {turn_started(), reply({{"turn", {{"id", kTurn}}}}),
       notify("error", {{"threadId", kThread}, {"turnId", kTurn}, {"willRetry", true}}),
       agent_message(kAnswer), turn_completed()});
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));
  // The live frame is the only trace of the retried error, since the outcome is the same as for an
  // undisturbed turn.
  ASSERT_TRUE(test::eventually([&] { return !live_frames().empty(); }));
  EXPECT_EQ(live_frames().at(0)["type"], "run_progress");
  EXPECT_EQ(live_frames().at(0)["stage"], "thinking");
}

TEST_F(CodexRunTest, UnansweredTurnStartTimesOutWithoutInterrupt) {
  Scenario scenario;
  // Shortens the wait for an answer that the hanging script never gives. With neither an answer
  // nor a started notification the Run knows no turn id, so it has nothing to name in an
  // interrupt.
  scenario.timing.request_limit = 3s;
  scenario.steps = scenario_of({{{"hang", true}}});
  EXPECT_EQ(describe(execute(scenario)), codex_failure("codex.transport_failed"));
  EXPECT_TRUE(received("turn/interrupt").empty());
  // The session stays marked as taken by a turn that did not finish.
  EXPECT_TRUE(session_record()->dirty);
}

TEST_F(CodexRunTest, CancellationInterruptsTheActiveTurn) {
  Scenario scenario;
  scenario.steps = scenario_of({turn_started(), reply({{"turn", {{"id", kTurn}}}}),
                                expect("turn/interrupt"), reply(json::object()), {{"hang", true}}});
  // Cancels only once "turn/start" has been received, so that the cancellation meets a turn and
  // not the handshake. The script then answers the interrupt and hangs, which leaves it to the Run
  // to end the process.
  scenario.during = [&](Controls&) {
    ASSERT_TRUE(test::eventually([&] { return !received("turn/start").empty(); }));
    test::simple_http(platform_.port(), "POST", "/__fake/cancel/" + kRun.to_string());
  };
  EXPECT_EQ(describe(execute(scenario)),
            failed(RunFailureReason::engine_failed, "run cancelled by request"));
  const auto interrupts = received("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"], (json{{"threadId", kThread}, {"turnId", kTurn}}));
}

// The Run's platform skills are written under the scratch directory and must come back from
// Codex's listing, enabled and at that very file, before any thread is opened.
TEST_F(CodexRunTest, PlatformSkillsMustBeListedByCodex) {
  // Worked out in advance from the host and run ids, because the listing the script returns must
  // already name the file that the Run will write only later.
  const auto skills = runs::RunScratchDirectory::parent(kHost) / kRun.to_string() / "platform-skills";
  const auto expected = (skills / "velmor-review" / "SKILL.md").string();
  // A vector: clang makes a json of one skill in braces that skill itself, not an array of it.
  const auto listing = [](std::vector<json> skill_entries) {
    return json{{"data", {{{"cwd", "/w"}, {"skills", std::move(skill_entries)}, {"errors", json::array()}}}}};
  };
  const auto skill = [](const std::string& name, const std::string& path, bool enabled = true) {
    return json{{"name", name}, {"path", path}, {"enabled", enabled}};
  };
  // The listed path must lead to the same file and need not be the same text:
  // "velmor-review/./SKILL.md" passes, while a skill of the right name at another place, or one
  // that is disabled, does not. Skills that the Run did not bring, such as "other", are ignored.
  const struct {
    const char* name;
    json listed;
    json expected;
  } cases[] = {
      {"listed at its file", listing({skill("other", "/nowhere/SKILL.md"), skill("velmor-review", expected)}),
       {{"completed", "Hello"}}},
      {"listed through another spelling of the path",
       listing({skill("velmor-review", (skills / "velmor-review" / "." / "SKILL.md").string())}),
       {{"completed", "Hello"}}},
      {"disabled", listing({skill("velmor-review", expected, false)}),
       failed(RunFailureReason::runtime_capability_unavailable, "codex.platform_skills_unavailable")},
      {"another file of that name", listing({skill("velmor-review", "/tmp/velmor-review/SKILL.md")}),
       failed(RunFailureReason::runtime_capability_unavailable, "codex.platform_skills_unavailable")},
      {"a path that does not exist", listing({skill("velmor-review", expected + ".gone")}),
       failed(RunFailureReason::runtime_capability_unavailable, "codex.platform_skills_unavailable")},
      {"no data array", {{"data", json::object()}},
       failed(RunFailureReason::runtime_capability_unavailable, "codex.platform_skills_unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.run.platform_skills = {{"velmor-review", "---\nname: velmor-review\ndescription: Reviews\n---\nLook twice.\n"}};
    // The failing cases have the thread steps as well. That "thread/start" is absent from the
    // record then shows that the Run refused to go on, and not that the script had ended.
    scenario.steps = scenario_of(
        answered_turn(),
        {expect("initialize"), reply(json::object()), expect("initialized"),
         expect("skills/extraRoots/set"), reply(json::object()), expect("skills/list"),
         reply(c.listed), expect("thread/start"), reply(thread_result(kThread))});
    std::ofstream(record_, std::ios::trunc).close();
    stdfs::remove_all(session_);
    EXPECT_EQ(describe(execute(scenario)), c.expected);
    const auto roots = received("skills/extraRoots/set");
    ASSERT_EQ(roots.size(), 1u);
    // The root handed to Codex is the directory that holds the skill directories and not the
    // single skill's own one.
    EXPECT_EQ(roots[0]["params"], (json{{"extraRoots", {skills.string()}}}));
    const auto lists = received("skills/list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["params"], (json{{"cwds", {work_.string()}}, {"forceReload", true}}));
    if (c.expected.contains("failed")) {
      EXPECT_TRUE(received("thread/start").empty());
    }
  }
}

// A running turn that the Run must leave: the active turn is interrupted, the app-server goes.
TEST_F(CodexRunTest, HeartbeatOrRequiredConnectionLostMidTurn) {
  // The first two cases end the Run through the heartbeat watch, by a new state or by closing it.
  // The third cancels the platform server's token. All three must leave one interrupt naming the
  // thread and turn, and a session marked dirty.
  const struct {
    const char* name;
    std::function<void(Controls&)> act;
    json expected;
  } cases[] = {
      {"a new heartbeat generation",
       [](Controls& c) { c.heartbeat->send(runs::HeartbeatState::unacknowledged(1)); },
       "heartbeat_lost"},
      {"the heartbeat watch closed", [](Controls& c) { c.heartbeat.reset(); }, "heartbeat_lost"},
      {"the required platform server lost", [](Controls& c) { c.platform_token.cancel(); },
       failed(RunFailureReason::runtime_capability_lost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    // This is what makes the platform server required. Without it the same loss is harmless, as
    // the last part of the test shows.
    scenario.run.task_operations_allowed = true;
    scenario.platform_mcp = true;
    // The thinking frame of a retried error shows that the Run follows the turn by then.
    scenario.steps = scenario_of(
        {turn_started(), reply({{"turn", {{"id", kTurn}}}}),
         notify("error", {{"threadId", kThread}, {"turnId", kTurn}, {"willRetry", true}}),
         expect("turn/interrupt"), reply(json::object()), {{"hang", true}}});
    // The platform keeps the frames of earlier cases, so the wait must be for more than this
    // count. After a first case that left one frame, the second case waits until there are two.
    const auto frames = live_frames().size();
    scenario.during = [&](Controls& controls) {
      ASSERT_TRUE(test::eventually([&] { return live_frames().size() > frames; }));
      c.act(controls);
    };
    std::ofstream(record_, std::ios::trunc).close();
    stdfs::remove_all(session_);
    EXPECT_EQ(describe(execute(scenario)), c.expected);
    const auto interrupts = received("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0]["params"], (json{{"threadId", kThread}, {"turnId", kTurn}}));
    EXPECT_TRUE(session_record()->dirty);
  }

  // Without task operations the platform server is not required: losing it ends nothing.
  Scenario optional;
  optional.platform_mcp = true;
  // The pause of the script gives the cancellation time to arrive while the turn is still running.
  // An immediate answer could complete the Run before the loss is noticed.
  optional.steps = scenario_of({turn_started(), reply({{"turn", {{"id", kTurn}}}}),
                                {{"sleep", 1}}, agent_message(kAnswer), turn_completed()});
  optional.during = [&](Controls& controls) {
    ASSERT_TRUE(test::eventually([&] { return !received("turn/start").empty(); }));
    controls.platform_token.cancel();
  };
  std::ofstream(record_, std::ios::trunc).close();
  stdfs::remove_all(session_);
  EXPECT_EQ(describe(execute(optional)), (json{{"completed", "Hello"}}));
}

TEST_F(CodexRunTest, AttachmentsWidenTheSandbox) {
  Scenario scenario;
  scenario.attachments = true;
  scenario.steps = scenario_of(answered_turn());
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));
  const auto turns = received("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  // The policy repeats the kind of sandbox the thread reported and adds the input directory to its
  // roots. The scripted thread starts with no roots, so that directory is the only one expected.
  EXPECT_EQ(turns[0]["params"]["sandboxPolicy"],
            (json{{"type", "workspaceWrite"},
                  {"writableRoots", {(scratch_ / "input").string()}}}));

  // A thread whose sandbox is of another kind cannot take the attachments.
  Scenario other;
  other.attachments = true;
  // The thread opens normally and the script then hangs, so the failure must come from the Run's
  // own check of the reported sandbox, before any "turn/start".
  other.steps = {expect("initialize"), reply(json::object()), expect("initialized"),
                 expect("thread/start"), reply(thread_result(kThread, {{"type", "readOnly"}})),
                 {{"hang", true}}};
  std::ofstream(record_, std::ios::trunc).close();
  stdfs::remove_all(session_);
  EXPECT_EQ(describe(execute(other)), codex_failure("codex.protocol_invalid"));
  EXPECT_TRUE(received("turn/start").empty());
}

TEST_F(CodexRunTest, BadConfigurationStartsNoAppServer) {
  Scenario scenario;
  // The blank in the server's name is what Codex does not accept. The name is quoted in the error
  // so that the entry to change can be found.
  scenario.mcp_servers = json{{"has blank", {{"url", "http://127.0.0.1:1/mcp"}}}};
  scenario.steps = opening();
  EXPECT_EQ(describe(execute(scenario)),
            failed(RunFailureReason::runtime_capability_unavailable,
                   "codex.configuration_unavailable: MCP server name \"has blank\" is not one "
                   "Codex accepts"));
  EXPECT_FALSE(recorded_pid());
}

// A Codex-native plugin projected as an install leaves it: its receipt, Codex's copy and
// registration. Returns the projection's plugin directory and Codex's name of the plugin.
std::pair<stdfs::path, std::string> install_native_plugin(const test::TempDir& temp) {
  const auto home = stdfs::path(temp.path()) / "native-codex";
  const auto marketplace = stdfs::path(temp.path()) / "library/plugins/native-codex/0a";
  // Codex's name for the marketplace is derived from its path. The receipt, the cache directory
  // and the config.toml section all use this one value, so they agree with each other.
  const auto name = native_marketplace_name(marketplace);
  const auto installed = home / "plugins/cache" / name / "demo/1.0.0";
  stdfs::create_directories(installed);
  stdfs::create_directories(marketplace);
  // Must equal the digest that execute() puts into the projection for each plugin directory, 64
  // times the letter c. The projected release and the receipt would differ otherwise.
  const std::string digest(64, 'c');
  std::ofstream(marketplace / "installation.json")
      << write_native_receipt({digest, home.string(), "local:demo", installed.string(),
                               "demo@" + name, native_projection_key(digest, internal_uv_command())});
  // Dumping the path as a JSON string supplies the quotes and escapes that the TOML string needs.
  std::ofstream(home / "config.toml") << "[marketplaces." << name
                                       << "]\nsource_type = \"local\"\nsource = "
                                       << json(marketplace.string()).dump() << "\n";
  return {marketplace, "demo@" + name};
}

TEST_F(CodexRunTest, ProjectedPluginsAreEnabledUnlessTheirProjectionIsChanging) {
  const auto [marketplace, name] = install_native_plugin(temp_);
  Scenario scenario;
  scenario.plugin_directories = {marketplace.string()};
  scenario.steps = scenario_of(answered_turn());
  EXPECT_EQ(describe(execute(scenario)), (json{{"completed", "Hello"}}));
  const auto starts = received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  // The plugin is switched on for this thread through its start parameters, under the key
  // "plugins.<name>.enabled", where the name has the form "demo@<marketplace>".
  EXPECT_EQ(starts[0]["params"]["config"], (json{{"plugins." + name + ".enabled", true}}));
  // The read hold ended with the thread's start.
  EXPECT_TRUE(native_plugin_install_lock().try_write());

  // While an install holds the projection lock the Run does not wait: it fails at once.
  auto writing = native_plugin_install_lock().try_write();
  ASSERT_TRUE(writing);
  // The Run above left its pid in this file. Without removing it, the check that no app-server was
  // started would find that old entry.
  stdfs::remove(record_);
  EXPECT_EQ(describe(execute(scenario)), plugins_changing());
  EXPECT_FALSE(recorded_pid());
}

// A gate that lets the start run again once, recording what it was asked with and whether a
// plugin install could take the projection lock meanwhile; with `install_stays`, that install
// still holds it when the wait ends.
asio::awaitable<bool> wait_for_install(support::Error error, std::vector<std::string>* asked,
                                       std::optional<support::AsyncRwLock::WriteGuard>* install,
                                       bool install_stays) {
  asked->push_back(error.full() +
                   (error.kind() == support::ErrorKind::exhausted ? " (passing)" : ""));
  *install = native_plugin_install_lock().try_write();
  asked->push_back(install->has_value() ? "install ran" : "install waited");
  // Releases the write lock, so the step that is tried again can take its read hold. If the
  // install stays, the second try finds the lock taken and the Run ends with plugins_changing.
  if (!install_stays) install->reset();
  co_return true;
}

TEST_F(CodexRunTest, AStartWaitingOutAShortageHoldsBackNoPluginInstall) {
  const auto [marketplace, name] = install_native_plugin(temp_);
  // The same path that execute() gives the adapter, so the spawn hook can tell the app-server from
  // other processes that are started.
  const auto program = (stdfs::path(temp_.path()) / "codex").string();
  // The first try of one step after the plugins' read guard is taken fails as on a host out of
  // descriptors: the configuration (having read the plugin's receipt), or the app-server's spawn.
  std::atomic<int> faults{0};
  const ResetOnExit spawn_fault(support::process::spawn_fault_for_testing);
  const ResetOnExit step_fault(start_fault_for_testing);
  struct Case {
    const char* name;
    const char* step;
    bool install_stays;
    json outcome;
    std::string cause;
  };
  const Case cases[] = {
      {"the install ends during the wait to spawn",
       "spawn",
       false,
       {{"completed", "Hello"}},
       program + ": Too many open files"},
      {"the install still runs when the wait to spawn ends", "spawn", true, plugins_changing(),
       program + ": Too many open files"},
      {"the install ends during the wait to configure",
       "configuration",
       false,
       {{"completed", "Hello"}},
       "configure: Too many open files"},
      {"the install still runs when the wait to configure ends", "configuration", true,
       plugins_changing(), "configure: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults = 0;
    support::process::spawn_fault_for_testing =
        [&](const support::process::Command& command) -> std::optional<std::error_code> {
      // The order of the conditions matters: the counter goes up only for a spawn of this program
      // in a spawn case. The first such spawn sees 0 and fails with EMFILE, and later ones see 1
      // or more and go through.
      if (std::string_view(c.step) != "spawn" || command.program() != program || faults++ > 0) {
        return std::nullopt;
      }
      return std::error_code(EMFILE, std::system_category());
    };
    start_fault_for_testing = [&](std::string_view step) -> std::optional<support::Error> {
      if (step != c.step || faults++ > 0) return std::nullopt;
      return support::system_error("configure", EMFILE);
    };
    stdfs::remove(record_);
    stdfs::remove_all(session_);
    std::vector<std::string> asked;
    std::optional<support::AsyncRwLock::WriteGuard> install;
    Scenario scenario;
    scenario.plugin_directories = {marketplace.string()};
    scenario.steps = scenario_of(answered_turn());
    scenario.start_gate = [&](const support::Error& error) {
      return wait_for_install(error, &asked, &install, c.install_stays);
    };
    EXPECT_EQ(describe(execute(scenario)), c.outcome);
    // One entry for the error and one for the lock shows that the gate was asked exactly once.
    // "install ran" is expected in all four cases, as the Run must give up its read hold before it
    // waits.
    EXPECT_EQ(asked, (std::vector<std::string>{c.cause + " (passing)", "install ran"}));
    EXPECT_EQ(recorded_pid().has_value(), !c.install_stays);
    if (!c.install_stays) {
      const auto starts = received("thread/start");
      ASSERT_EQ(starts.size(), 1u) << json(received());
      // The second try has to bring the plugin along again. Dropping the read hold for the wait
      // must not lose the projection.
      EXPECT_EQ(starts[0]["params"]["config"], (json{{"plugins." + name + ".enabled", true}}));
    }
    // A guard kept here would still hold the lock when the next case starts, and that Run would
    // fail with plugins_changing. It is also needed for the final check after the loop.
    install.reset();
  }
  EXPECT_TRUE(native_plugin_install_lock().try_write());
}

// A gate that records what it was asked with (and counts it in `count`) and lets a passing
// shortage run again, at once or, with `hold`, only after a wait that only the Run's end cuts
// short; any other failure stays.
asio::awaitable<bool> hold_or_retry(support::Error error, std::vector<std::string>* asked,
                                    std::atomic<int>* count, bool hold) {
  asked->push_back(error.full());
  // Raised before the wait begins, so a test that sees it above zero knows that the gate has been
  // asked. It is atomic because the polling happens in `during`, alongside the Run, while `asked`
  // is read only after the Run has ended.
  ++*count;
  if (error.kind() != support::ErrorKind::exhausted) co_return false;
  if (hold) {
    asio::steady_timer timer(co_await asio::this_coro::executor, test::kHangLimit);
    // With use_awaitable a cancelled timer throws, so a wait that is cut short does not reach the
    // `true` below and the step is not tried again.
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The save of the session naming the thread waits out a passing shortage as the start's steps
// do, and the Run's cancellation still ends it meanwhile; any other failure of it ends the Run
// naming its cause. Either way no turn starts before the session is saved.
TEST_F(CodexRunTest, ASessionThatCannotBeSavedWaitsOutAShortageElseNamesItsCause) {
  const ResetOnExit step_fault(start_fault_for_testing);
  // The save writes to this file first. A directory in its place makes the save fail with a cause
  // that waiting cannot cure, which is the second case.
  const auto temporary = session_ / "native-session.tmp";
  const std::string refused =
      "save native session: remove " + temporary.string() + ": Is a directory";
  const std::string shortage = "save: Too many open files";
  const struct {
    const char* name;
    bool shortage;  // else the save fails for a reason of its own
    bool hold;      // the wait lasts until the Run ends otherwise
    json expected;
    std::string asked;
  } cases[] = {
      {"a shortage, waited out", true, false, {{"completed", "Hello"}}, shortage},
      {"a failure of its own", false, false,
       codex_failure(
           ("codex.protocol_invalid: native session could not be saved: " + refused).c_str()),
       refused},
      // Last: the platform keeps the Run cancelled from then on.
      {"a shortage whose wait the Run's cancellation ends", true, true,
       failed(RunFailureReason::engine_failed, "run cancelled by request"), shortage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> faults{0};
    start_fault_for_testing = [&](std::string_view step) -> std::optional<support::Error> {
      // With `hold` each save fails, so only the cancellation can end the Run. Without it the
      // first save sees 0 and fails, and the second sees 1 and succeeds. For the case with a
      // failure of its own, no shortage is injected at all.
      if (step != "session_begin" || !c.shortage || (faults++ > 0 && !c.hold)) return std::nullopt;
      return support::system_error("save", EMFILE);
    };
    std::ofstream(record_, std::ios::trunc).close();
    stdfs::remove_all(session_);
    // A directory where the save puts its temporary file.
    if (!c.shortage) stdfs::create_directories(temporary);
    std::vector<std::string> asked;
    std::atomic<int> count{0};
    Scenario scenario;
    scenario.steps = scenario_of(answered_turn());
    scenario.start_gate = [&](const support::Error& error) {
      return hold_or_retry(error, &asked, &count, c.hold);
    };
    if (c.hold) {
      // Waits until the gate has been asked, so the cancellation falls into the wait for the retry
      // and not into an earlier step.
      scenario.during = [&](Controls&) {
        ASSERT_TRUE(test::eventually([&] { return count > 0; }));
        test::simple_http(platform_.port(), "POST", "/__fake/cancel/" + kRun.to_string());
      };
    }
    EXPECT_EQ(describe(execute(scenario)), c.expected);
    // The gate is asked once in each case, also for the failure that is no shortage. There the
    // gate itself declines and the Run ends with that cause.
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
    // Only the shortage that was waited out gets its session saved, and only then may the turn
    // start. In the other two cases "turn/start" must not have been sent.
    const bool saved = !c.hold && c.shortage;
    EXPECT_EQ(received("turn/start").size(), saved ? 1u : 0u);
    if (saved) {
      EXPECT_EQ(session_record()->native_id, kThread);
    }
  }
}

// A step before the app-server's spawn that fails for a reason other than a passing shortage
// ends the Run naming the step and its cause; nothing is started.
TEST_F(CodexRunTest, StepsBeforeTheSpawnNameTheirCause) {
  const std::string skill = "velmor-review";
  struct Case {
    const char* what;
    // Prepares the fault, either in the scenario or in the fixture's own directories. It is called
    // before execute(), which uses both.
    std::function<void(Scenario&)> set;
    json expected;
  };
  const auto unavailable = [](const std::string& message) {
    return failed(RunFailureReason::runtime_capability_unavailable, message);
  };
  // Each message names the step by its code and then the cause. In the last case the byte 0xff is
  // not valid UTF-8 and appears in the message as the replacement character U+FFFD, so the error
  // text itself stays valid.
  const Case cases[] = {
      {"an unreadable session record",
       [&](Scenario&) { stdfs::create_directories(session_ / NATIVE_SESSION_FILE); },
       failed(RunFailureReason::engine_failed,
              "codex.session_unavailable: read native session: read " +
                  (session_ / NATIVE_SESSION_FILE).string() + ": not a regular file")},
      {"an invalid platform skill",
       [&](Scenario& s) {
         s.run.platform_skills = {{skill, "no front matter"}};
       },
       unavailable("codex.platform_skills_unavailable: SKILL.md has no YAML frontmatter")},
      {"a plugin Codex has not installed",
       [&](Scenario& s) { s.plugin_directories = {temp_ / "nowhere"}; },
       unavailable("codex.configuration_unavailable: plugin " + temp_ / "nowhere" +
                   ": no installation receipt")},
      {"a working directory that is not UTF-8 text",
       [&](Scenario&) {
         work_ = temp_ / "w\xff";
         stdfs::create_directories(work_);
       },
       unavailable("codex.working_directory_invalid: " + temp_ / "w\xef\xbf\xbd" +
                   " is not UTF-8 text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario scenario;
    c.set(scenario);
    scenario.steps = opening();
    std::ofstream(record_, std::ios::trunc).close();
    EXPECT_EQ(describe(execute(scenario)), c.expected);
    EXPECT_FALSE(recorded_pid());
    // Undoes what a case may have changed in the fixture: the directory standing where the session
    // record belongs, and the working directory with the odd name. Either would otherwise make the
    // following cases fail for the wrong reason.
    stdfs::remove_all(session_);
    work_ = temp_ / "work";
  }
}

// The pinned Codex command-line agent, driven by the daemon's code against a scripted model
// server that speaks the streamed Responses API (no account is involved).
class RealCodexTest : public CodexRunTest {
 protected:
  // Starts the model server answering every request with `answer` and finds Codex with a
  // private home whose config.toml points at it.
  CodexCliAdapter real_codex(const std::string& answer) {
    // A second call in the same test replaces the earlier server, since an answer is fixed for the
    // life of a server.
    model_server_.emplace(temp_.path(), test::ScriptedModelServer::answering(answer));
    const auto state = stdfs::path(temp_.path()) / "state";
    std::vector<EnvVar> environment = {{"PATH", "/usr/bin:/bin"},
                                       {"HOME", temp_ / "user-home"},
                                       {"SCRIPTED_KEY", "unused"}};
    auto found = block_on_runtime(CodexCliAdapter::discover_in(
        ResolvedCommand{stdfs::canonical(kCodex), environment}, state));
    if (!found) throw std::runtime_error("the pinned Codex was not accepted");
    std::ofstream(state / "native-codex" / "config.toml") << model_server_->codex_config();
    return *found;
  }
  template <typename T>
  static T block_on_runtime(asio::awaitable<T> body) {
    // For calls made outside execute(), which has a runtime of its own. The awaitable is run to
    // its end before the runtime is destroyed.
    support::Runtime runtime(2);
    return runtime.block_on(std::move(body));
  }
  std::vector<json> model_requests() const {
    // One JSON request per line, in the order in which the model server noted them.
    std::ifstream in(temp_ / "model-requests.jsonl");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  const std::string kCodex = test::peer_path("codex/node_modules/.bin/codex");
  std::optional<test::ScriptedModelServer> model_server_;  // killed when the test ends
};

TEST_F(RealCodexTest, TextAndStructuredRuns) {
  Scenario text;
  text.adapter = real_codex(kAnswer);
  EXPECT_EQ(describe(execute(text)), (json{{"completed", "Hello"}}));
  // The model was asked with the Run's output schema as a strict answer format.
  const auto requests = model_requests();
  ASSERT_FALSE(requests.empty());
  // "payload_json" is a property of the answer's schema, so finding the word in the request shows
  // that the schema reached the model server through the real Codex.
  EXPECT_NE(requests[0].dump().find("payload_json"), std::string::npos);
  const auto record = session_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(support::Uuid::parse(record->native_id));

  // The next Run resumes that thread and ends with a structured record.
  Scenario structured;
  structured.adapter = real_codex(
      R"({"kind":"structured_result","body":"","name":"verdict","payload_json":"{\"ok\":true}","artifacts":[]})");
  // A run id of its own makes this another Run. The session directory is left as it was on
  // purpose, because its record is what leads to the same thread.
  structured.run.run_id = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000003");
  // payload_json is a string that contains JSON. The Run parses it, so the outcome holds the
  // object {"ok": true} and not the escaped text.
  EXPECT_EQ(describe(execute(structured)),
            (json{{"structured", "verdict"}, {"payload", {{"ok", true}}}}));
  EXPECT_EQ(session_record()->native_id, record->native_id);
}

TEST_F(RealCodexTest, ModelsOfThePinnedCli) {
  const auto adapter = real_codex(kAnswer);
  const auto models = block_on_runtime(CodexCliAdapter::discover_models(adapter));
  // An adapter that could not get the list would have to resort to the fallback. The flag is
  // checked first, so that a non-empty list alone does not pass for an answer from the CLI.
  EXPECT_FALSE(models.fallback);
  ASSERT_FALSE(models.models.empty());
  EXPECT_TRUE(models.models[0].contains("id"));
}

}  // namespace
}  // namespace velmor::engines
