// One Claude Run at the library level against a fake `claude` (tests/support/fake_claude.py)
// that records how it was started and plays a scenario; the fake platform server answers the
// cancellation checks and receives the live frames.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "engines/claude_cli.hpp"
#include "engines/native_session.hpp"
#include "engines/outcome_description.hpp"
#include "protocol/run_failure.hpp"
#include "runs/run_scratch.hpp"
#include "runs/start_message.hpp"
#include "support/claimed_runs.hpp"
#include "support/descriptors.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::engines {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::RunFailureReason;

// Tests that request a cancellation keep kRun, because the request names the Run by this id.
// Several tests that execute more than once give the later Runs a fresh id.
const support::Uuid kHost = *support::Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
const support::Uuid kRun = *support::Uuid::parse("0190a0b1-0000-7000-8000-0000000000c1");
const support::Uuid kConversation = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000002");
const support::Uuid kMessage = *support::Uuid::parse("11111111-2222-4333-8444-555555555555");

const std::string kFakeClaude = VELMOR_SOURCE_DIR "/tests/support/fake_claude.py";
// Seven arguments, the last of which takes the system prompt as its value. The prompt is therefore
// argv[7] and the optional flags begin at argv[8], which the tests below rely on when they index.
const std::vector<std::string> kBaseArgs = {"-p",          "--permission-mode", "auto",
                                            "--output-format", "stream-json", "--verbose",
                                            "--append-system-prompt"};

// Clearing the model and the provider makes the default command line carry no --model; a test that
// wants the flag sets resolved_model_id itself.
protocol::ClaimedRun claude_run() {
  auto run = test::pi_claimed_run(kRun, kConversation, kMessage);
  run.engine_protocol = "claude";
  run.resolved_model_id.reset();
  run.resolved_model.reset();
  run.managed_provider.reset();
  return run;
}

json init_event(json servers = json::array(), json skills = json::array()) {
  return {{"type", "system"}, {"subtype", "init"}, {"mcp_servers", servers}, {"skills", skills}};
}
// The default "$SESSION" marks a result that belongs to the turn's own session. A literal id in
// its place gives a result from another session, which the adapter has to reject.
json text_result(const std::string& text, const std::string& session = "$SESSION") {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
          {"result", text},   {"session_id", session}};
}
// The "result" text is left empty on purpose: with a schema the answer has to be taken from the
// body in structured_output.
json envelope_result(const std::string& body) {
  return {{"type", "result"},
          {"subtype", "success"},
          {"result", ""},
          {"session_id", "$SESSION"},
          {"structured_output",
           {{"kind", "text"},
            {"body", body},
            {"name", ""},
            {"payload", json::object()},
            {"artifacts", json::array()}}}};
}
json stream_event(json event) { return {{"type", "stream_event"}, {"event", std::move(event)}}; }
json text_delta(const std::string& text) {
  return stream_event({{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// Uses block index 1 where text_delta uses 0, so the two kinds of delta belong to different
// content blocks of one message.
json json_delta(const std::string& partial) {
  return stream_event({{"type", "content_block_delta"},
                       {"index", 1},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", partial}}}});
}
json line(json value) { return {{"line", std::move(value)}}; }

void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path, content);
}

using test_outcomes::describe;
using test_outcomes::failed;
json engine_failed(const char* code) { return failed(RunFailureReason::engine_failed, code); }

// The defaults describe a plain turn without optional flags, so each test states only what
// differs. execute() hands the adapter pointers into this object, which therefore has to outlive
// the call.
struct Scenario {
  json fake = json::object();  // the fake's scenario
  protocol::ClaimedRun run = claude_run();
  bool json_schema = false;
  bool partial_messages = false;
  // Left empty, the adapter gets a null projection, which is not the same as an empty one.
  std::optional<runs::CapabilityProjection> projection;
  // Left empty, the turn keeps no session record, and neither --session-id nor --resume appears on
  // the command line.
  std::optional<stdfs::path> session_directory;
  // Makes scratch/input before the turn; its presence is what adds the first --add-dir.
  bool input_directory = false;
  // Runs on a blocking thread while the turn runs, with the heartbeat sender and the fake's
  // record path.
  std::function<void(runs::HeartbeatSender&, const std::string&)> during;
  // Live frames to wait for before the runtime (and with it the frame forwarder) goes.
  std::size_t frames = 0;
  // How long the process may take to exit after its result or the end of its output.
  std::chrono::milliseconds exit_grace = 3s;
  // Asked with each failure of a start step; empty: the first failure is final.
  support::RetryGate start_gate;
  // Runs once the scratch directory exists, before the turn.
  std::function<void(const stdfs::path& scratch)> in_scratch;
  // Runs just before the turn starts, on the runtime's thread.
  std::function<void()> before_run;
};

// Holds copies only, so it can be read after the runtime and the objects of the turn have gone.
struct Result {
  WorkerOutcome outcome;
  json record;  // what the fake recorded; null when it never read its input
  std::vector<pid_t> pids;
  // Runs from just before before_run until the outcome is there. Waiting for `during` and for the
  // live frames is not included.
  std::chrono::steady_clock::duration took{};
  // For comparing argument strings: the object that owned the directory ended with the turn.
  stdfs::path scratch;
};

class ClaudeRunTest : public ::testing::Test {
 protected:
  ClaudeRunTest() { test::ensure_logging(); }
  // The store is opened here because ASSERT_TRUE needs a function it can return from, which a
  // constructor is not. A fatal failure in SetUp also keeps the test body from running.
  void SetUp() override {
    auto store = runs::ArtifactStore::open(temp_ / "artifacts");
    ASSERT_TRUE(store);
    store_ = *store;
    stdfs::create_directories(work_);
  }

  // Plays one whole turn and blocks until it is over. The scenario goes to the fake through a file
  // named in its environment, the adapter runs on a runtime made for this call, and what the fake
  // recorded is read back afterwards. Along the way it checks that every recorded process has
  // ended, so each test that uses it gets that check as well.
  Result execute(Scenario& scenario) {
    // The counter gives each turn its own files: the second turn of a test writes record-2.json
    // and cannot be mistaken for the first.
    const auto record = temp_ / ("record-" + std::to_string(++runs_) + ".json");
    const auto scenario_file = temp_ / ("scenario-" + std::to_string(runs_) + ".json");
    test::write_file(scenario_file, scenario.fake.dump());
    // Filled in by hand instead of by discover(), so the features are exactly those the scenario
    // names and no probe runs.
    ClaudeCliAdapter adapter;
    adapter.executable = kFakeClaude;
    // VELMOR_HOST_BEARER is put in so that a test can check it is missing from the child's
    // environment, while the FAKE_CLAUDE_ variables have to get through.
    adapter.environment = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", temp_.path()},
                           {"FAKE_CLAUDE_SCENARIO", scenario_file},
                           {"FAKE_CLAUDE_RECORD", record},
                           {"VELMOR_HOST_BEARER", "never-reaches-the-engine"}};
    adapter.supports_json_schema = scenario.json_schema;
    adapter.supports_partial_messages = scenario.partial_messages;

    std::optional<Result> result;
    support::Runtime runtime(2);
    // The coroutine reads its captures through this temporary lambda. That works because block_on
    // does not return, and so does not end the full expression, before the coroutine has finished.
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto [sender, receiver] = runs::make_heartbeat_watch();
      auto scratch = runs::RunScratchDirectory::create(kHost, scenario.run.run_id);
      EXPECT_TRUE(scratch);
      // ASSERT_TRUE contains a plain return, which a coroutine does not allow; hence EXPECT_TRUE
      // followed by co_return. The result then stays empty and is caught after block_on.
      if (!scratch) co_return;
      if (scenario.input_directory) stdfs::create_directories(scratch->path() / "input");
      if (scenario.in_scratch) scenario.in_scratch(scratch->path());
      const support::http::Client client;
      auto live = runs::LivePresentationSink::start(executor, platform_.url(), kHost, "bearer");
      auto input = runs::project_worker_input(scenario.run.input, {});
      EXPECT_TRUE(input);
      std::future<void> acting;
      if (scenario.during) {
        // The callback polls and sleeps, so it runs on a blocking thread instead of holding up the
        // runtime that drives the turn.
        auto act = support::await_blocking([&] { scenario.during(sender, record); });
        // An awaitable does nothing until it is awaited or spawned. co_spawn starts it now, beside
        // the turn, and the future allows it to be joined later.
        acting = asio::co_spawn(executor, std::move(act), asio::use_future);
      }
      const auto began = std::chrono::steady_clock::now();
      // The last step before the adapter is called, so a hook that takes away a resource does not
      // disturb the scratch directory, the live sink or the input made above.
      if (scenario.before_run) scenario.before_run();
      // The adapter gets pointers and references to locals of this coroutine, which stay in place
      // while it is awaited below. The short tick and stop grace keep the stopping tests quick;
      // the cancellation test relies on the 500 ms.
      auto running = adapter.run_with_heartbeat(
          ClaudeRun{.run = &scenario.run,
                    .input = &*input,
                    .scratch = scratch->path(),
                    .working_directory = work_,
                    .client = &client,
                    .config = {platform_.url(), kHost, "bearer"},
                    .heartbeat = receiver,
                    .heartbeat_generation = 0,
                    .live = live,
                    .artifacts = store_,
                    .projection = scenario.projection ? &*scenario.projection : nullptr,
                    .session_directory = scenario.session_directory,
                    .timing = {.tick = 50ms,
                               .cancellation_bound = 5s,
                               .stop_grace = 500ms,
                               .exit_grace = scenario.exit_grace},
                    .start_gate = scenario.start_gate});
      auto outcome = co_await std::move(running);
      // The members are initialised from left to right, so the time is taken right after the
      // outcome has been moved in.
      Result r{std::move(outcome), nullptr, {}, std::chrono::steady_clock::now() - began,
               scratch->path()};
      // The callback refers to the sender and the scenario, so it has to finish before this
      // coroutine does. wait() blocks and therefore goes to a blocking thread; unlike get(), it
      // does not rethrow what the callback threw.
      if (acting.valid()) {
        auto joining = support::await_blocking([&] { acting.wait(); });
        co_await std::move(joining);
      }
      // The count is not checked here: when the frames do not come, the wait runs out and the
      // test's own size check fails.
      if (scenario.frames > 0) {
        auto arriving = support::await_blocking([&] { live_frames(scenario.frames); });
        co_await std::move(arriving);
      }
      result = std::move(r);
    }());
    // Throwing makes gtest fail the test here, instead of letting the code below dereference an
    // empty optional.
    if (!result) throw std::runtime_error("the Run did not execute");
    // The file is missing when the process was never started or was stopped too early. The record
    // then stays null, which argv_of allows for.
    if (stdfs::exists(record)) result->record = json::parse(test::read_file(record));
    std::ifstream pids(record + ".pids");
    for (pid_t pid; pids >> pid;) result->pids.push_back(pid);
    // Nothing of the Run outlives it.
    for (const auto pid : result->pids) EXPECT_TRUE(test::process_ends(pid)) << pid;
    return std::move(*result);
  }

  // The frames the live stream received, once `count` have arrived.
  std::vector<json> live_frames(std::size_t count) {
    std::vector<json> frames;
    // Each poll reads the whole list of requests again, so the vector is cleared first; otherwise
    // the frames would pile up in duplicate. When the wait runs out, the shorter list is returned.
    test::eventually([&] {
      frames.clear();
      for (auto& r : platform_.requests("WS /runtime/v1/stream")) frames.push_back(r["json"]);
      return frames.size() >= count;
    });
    return frames;
  }

  // Members are built from top to bottom and destroyed in reverse, so temp_ has to come first:
  // tmpdir_ and work_ take their paths from it.
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
  test::FakePlatform platform_;
  std::shared_ptr<runs::ArtifactStore> store_;
  stdfs::path work_ = temp_ / "work";
  int runs_ = 0;
};

// Used by callbacks while the turn is still running. A file that does not exist yet counts as 0,
// so it can be polled from the start.
std::size_t pid_count(const std::string& record) {
  std::ifstream pids(record + ".pids");
  std::size_t count = 0;
  for (pid_t pid; pids >> pid;) ++count;
  return count;
}

// A null record gives an empty list, so a comparison fails with a readable difference instead of
// indexing into null.
std::vector<std::string> argv_of(const Result& r) {
  return r.record.is_null() ? std::vector<std::string>{} : r.record["argv"].get<std::vector<std::string>>();
}

TEST_F(ClaudeRunTest, CommandLineWithoutOptionalFlags) {
  Scenario s;
  s.fake = {{"steps", {line(text_result("Done."))}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"completed", "Done."}}));
  // With the prompt the list has eight entries, and the comparison is exact, so a stray model,
  // session or schema flag would fail it.
  auto expected = kBaseArgs;
  expected.push_back("Be brief.");
  EXPECT_EQ(argv_of(r), expected);
  EXPECT_EQ(r.record["cwd"], work_.string());
  EXPECT_NE(r.record["stdin"].get<std::string>().find("hi"), std::string::npos);
  EXPECT_FALSE(r.record["env"].contains("VELMOR_HOST_BEARER"));
  // The fixture's own variables do arrive, so the missing bearer is the work of a filter and not
  // of an empty environment.
  EXPECT_EQ(r.record["env"]["FAKE_CLAUDE_RECORD"].get<std::string>().empty(), false);
  EXPECT_EQ(r.record["pid"], r.record["pgid"]) << "the child leads a process group of its own";
}

TEST_F(ClaudeRunTest, CommandLineWithEveryOptionalFlag) {
  const stdfs::path plugin = temp_ / "plugin-a";
  put(plugin / ".claude-plugin/plugin.json", R"({"name":"alpha"})");
  Scenario s;
  s.json_schema = true;
  s.partial_messages = true;
  s.run.resolved_model_id = "sonnet";
  s.run.enabled_structured_results = {{"ticket", "A ticket", json::object(), 4096, false}};
  s.run.platform_skills = {{"velmor-notes", "---\nname: velmor-notes\ndescription: Notes\n---\nBody\n"}};
  // The session directory has no record in it, so the turn has to begin a new session and pass
  // --session-id.
  s.session_directory = temp_ / "session";
  stdfs::create_directories(*s.session_directory);
  s.input_directory = true;
  s.projection.emplace();
  s.projection->plugin_directories = {plugin.string()};
  // This server has a command but says "sse" and names a cwd; it is there to produce the
  // --mcp-config argument.
  s.projection->mcp_servers = {{"local", {{"command", "x"}, {"cwd", "/tmp"}, {"type", "sse"}}}};
  s.fake = {{"steps",
             {line(init_event(json::array(), {"velmor-notes"})),
              line({{"type", "result"},
                    {"subtype", "success"},
                    {"result", ""},
                    {"session_id", "$SESSION"},
                    {"structured_output",
                     {{"kind", "structured_result"},
                      {"body", ""},
                      {"name", "ticket"},
                      {"payload", {{"id", 7}}},
                      {"artifacts", json::array()}}}})}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"structured", "ticket"}, {"payload", {{"id", 7}}}}));
  const auto argv = argv_of(r);
  // Seven base arguments, the prompt and fifteen optional ones make 23. Stopping here on a
  // mismatch protects the fixed indexes used below.
  ASSERT_EQ(argv.size(), 23u) << json(argv).dump();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 7), kBaseArgs);
  const auto& prompt = argv[7];
  // Fixes the order in the prompt: the Run's instructions first, then the Claude text on
  // structured results, each followed by a blank line.
  EXPECT_EQ(prompt.rfind("Be brief.\n\n" + std::string(CLAUDE_STRUCTURED_RESULT_TEXT) + "\n\n", 0), 0u);
  EXPECT_NE(prompt.find("velmor-notes"), std::string::npos) << "the platform skills' appendix";
  const auto scratch = r.scratch.string();
  // The id is new in each turn, so it is read from the command line, checked to be a UUID and then
  // used in the expected list. It sits at 12 because --include-partial-messages, --model, its
  // value and --session-id take 8 to 11.
  const auto session_id = argv[12];
  EXPECT_TRUE(support::Uuid::parse(session_id));
  const std::vector<std::string> expected = {"--include-partial-messages",
                                             "--model",
                                             "sonnet",
                                             "--session-id",
                                             session_id,
                                             "--add-dir",
                                             scratch + "/input",
                                             "--add-dir",
                                             scratch + "/claude-skills",
                                             "--json-schema",
                                             *structured_result_output_schema(s.run.enabled_structured_results),
                                             "--plugin-dir",
                                             plugin.string(),
                                             "--mcp-config",
                                             scratch + "/claude-mcp.json"};
  // Compared as one sequence, so the order of the optional flags is fixed along with their values.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 8, argv.end()), expected);
  // The session now names the turn's Claude session.
  auto saved = read_native_session_record(test::read_file(*s.session_directory / NATIVE_SESSION_FILE));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->native_id, session_id);
  EXPECT_FALSE(saved->dirty);
}

// Three turns share one session directory. The first makes an id, the second has to resume that
// id, and the third answers with another id and has to fail.
TEST_F(ClaudeRunTest, RecordedSessionIsResumedAndItsIdChecked) {
  const stdfs::path directory = temp_ / "session";
  stdfs::create_directories(directory);
  Scenario first;
  first.session_directory = directory;
  first.fake = {{"steps", {line(text_result("One."))}}};
  const auto one = execute(first);
  ASSERT_EQ(describe(one.outcome), (json{{"completed", "One."}}));
  // Without the partial-message and model flags the session flag comes straight after the prompt,
  // so its value is at 9.
  const auto id = argv_of(one)[9];
  EXPECT_EQ(argv_of(one)[8], "--session-id");

  Scenario second;
  second.session_directory = directory;
  second.run.run_id = support::Uuid::v4();
  second.fake = {{"steps", {line(text_result("Two."))}}};
  const auto two = execute(second);
  EXPECT_EQ(describe(two.outcome), (json{{"completed", "Two."}}));
  const auto argv = argv_of(two);
  // Nothing but --resume and the id may follow the prompt; a --session-id beside it would fail the
  // comparison.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 8, argv.end()),
            (std::vector<std::string>{"--resume", id}));

  Scenario third;
  third.session_directory = directory;
  third.run.run_id = support::Uuid::v4();
  // The fake hangs after the foreign result, so the failure has to come from the id in that line
  // and not from the end of the process.
  third.fake = {{"steps", {line(text_result("Three.", "another-session")), {{"hang", true}}}}};
  const auto three = execute(third);
  EXPECT_EQ(describe(three.outcome), engine_failed("claude.session_mismatch"));
  // A failed turn leaves the record dirty: the next turn starts afresh and replays history.
  auto saved = read_native_session_record(test::read_file(directory / NATIVE_SESSION_FILE));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->dirty);
}

TEST_F(ClaudeRunTest, OutcomesOfTheStream) {
  struct Case {
    const char* what;
    // A vector: clang makes a json of one step in braces that step itself, not an array of it.
    std::vector<json> steps;
    json expected;
  };
  const json hang = {{"hang", true}};
  // The codes show an order of precedence. error_max_turns keeps its own code even after an
  // api_retry, while error_max_budget_usd gives way to the retry's "overloaded". Exit status 1
  // spoils a success but is expected after an error result; status 3 is not, and turns that into
  // claude.process_failed. The oversized line has no line feed and is followed by a hang, so it
  // has to be refused once the limit is passed.
  const Case cases[] = {
      {"a line over 1 MiB ends the Run without waiting for its end",
       {{{"raw", "{\"type\":\"assistant\",\"x\":\"" + std::string(CLAUDE_LINE_LIMIT + 10, 'x')}},
        hang},
       engine_failed("claude.machine_event_oversized")},
      {"a line of exactly 1 MiB is read", {{{"oversized", CLAUDE_LINE_LIMIT}}, line(text_result("ok"))},
       {{"completed", "ok"}}},
      {"a non-JSON line", {line("Loading..."), {{"exit", 0}}},
       engine_failed("claude.machine_event_malformed")},
      {"api_retry then an error result",
       {line({{"type", "system"}, {"subtype", "api_retry"}, {"error", "overloaded"}}),
        line({{"type", "result"}, {"subtype", "error_max_budget_usd"}, {"is_error", true}})},
       engine_failed("claude.api_retry.overloaded")},
      {"error_max_turns wins over an api_retry",
       {line({{"type", "system"}, {"subtype", "api_retry"}, {"error", "rate_limit"}}),
        line({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}})},
       engine_failed("claude.terminal.max_turns")},
      {"an error result without api_retry",
       {line({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "x"}})},
       engine_failed("claude.terminal_error")},
      {"success then exit 1", {line(text_result("fine")), {{"exit", 1}}},
       engine_failed("claude.process_failed")},
      {"an error result then exit 1, as claude ends after one, keeps the result's code",
       {line({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}}), {{"exit", 1}}},
       engine_failed("claude.terminal.max_turns")},
      {"an error result then another exit status", {line({{"type", "result"}, {"subtype", "x"}}), {{"exit", 3}}},
       engine_failed("claude.process_failed")},
      {"a result that is empty", {line(text_result(""))}, engine_failed("claude.result_invalid")},
      {"output ends without a result", {line(init_event()), {{"exit", 0}}}, "exited"},
      {"a grandchild is stopped with the group after the result",
       {{{"grandchild", true}}, line(text_result("ok"))}, {{"completed", "ok"}}},
  };
  for (const auto& c : cases) {
    Scenario s;
    // Each case is a Run of its own, so it gets a fresh id rather than sharing kRun.
    s.run.run_id = support::Uuid::v4();
    s.fake = {{"steps", c.steps}};
    EXPECT_EQ(describe(execute(s).outcome), c.expected) << c.what;
  }
}

TEST_F(ClaudeRunTest, ReadinessOfRequiredServersAndSkills) {
  struct Case {
    const char* what;
    std::vector<json> steps;  // a vector, as above
    json expected;
  };
  // The inner braces make an object out of two pairs, and the outer ones make an array with that
  // object as its single element, which is the form mcp_servers has in the init event.
  const json connected = {{{"name", "velmor_platform"}, {"status", "connected"}}};
  const json pending = {{{"name", "velmor_platform"}, {"status", "pending"}}};
  const json unavailable = failed(RunFailureReason::runtime_capability_unavailable);
  // In the first case the fake hangs after its init, so a server that is only pending has to end
  // the Run at that line. In the second the answer arrives, but no init ever reported the server
  // connected, so it is not accepted.
  const Case cases[] = {
      {"init without the required server connected", {line(init_event(pending)), {{"hang", true}}},
       unavailable},
      {"a result without init", {line(text_result("x"))}, unavailable},
      {"init with the server connected", {line(init_event(connected)), line(text_result("ok"))},
       {{"completed", "ok"}}},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.run.run_id = support::Uuid::v4();
    s.projection.emplace();
    // Only the requirement is set; mcp_servers stays empty. The check therefore rests on what the
    // init event reports and not on a configuration written for the Run.
    s.projection->required_mcp_servers = {"velmor_platform"};
    s.fake = {{"steps", c.steps}};
    EXPECT_EQ(describe(execute(s).outcome), c.expected) << c.what;
  }
}

TEST_F(ClaudeRunTest, CancellationStopsTheWholeTreeAfterTheGrace) {
  Scenario s;
  // The fake ignores SIGTERM and has a child of its own, so stopping it politely, or stopping only
  // the direct child, would leave something running.
  s.fake = {{"ignore_term", true},
            {"steps", {{{"grandchild", true}}, line(init_event()), line(text_delta("x")), {{"hang", true}}}}};
  s.during = [&](runs::HeartbeatSender&, const std::string& record) {
    // Once the fake and its grandchild run.
    test::eventually([&] { return pid_count(record) == 2; });
    platform_.request_cancellation(kRun.to_string());
  };
  const auto r = execute(s);
  // A cancellation is described as engine_failed with a message of its own, so the text is what
  // tells it from other engine failures.
  EXPECT_EQ(describe(r.outcome), engine_failed("run cancelled by request"));
  EXPECT_EQ(r.pids.size(), 2u);
  // A lower bound only: the time also includes the start and the wait for the grandchild, so a
  // slow machine cannot make it fail.
  EXPECT_GE(r.took, 500ms) << "SIGTERM is ignored: the group is killed after the grace";
}

// A `claude` that has answered and then waits (on a child, say) neither holds the Run beyond the
// exit grace nor hides the Run's cancellation or heartbeat loss meanwhile; its group is stopped.
TEST_F(ClaudeRunTest, AfterItsResultTheProcessIsStillWatchedAndEnds) {
  // exit_grace splits the cases into two sorts. With 300 ms the grace has to run out. With
  // kHangLimit it must not: the cancellation or the lost heartbeat has to end the Run well before
  // it, which the bound of half that limit checks.
  struct Case {
    const char* what;
    json steps;
    std::chrono::milliseconds exit_grace;
    std::function<void(test::FakePlatform&, runs::HeartbeatSender&)> act;  // once the result is out
    json expected;
  };
  // This step makes the fake leave a file ending in ".answered" once its result is out, and the
  // callback below waits for that file. Without it the event could arrive before the result and
  // test the ordinary path instead.
  const json answered = {{"mark", "answered"}};
  const json hang = {{"hang", true}};
  const Case cases[] = {
      {"the result stands once the grace has passed",
       {{{"grandchild", true}}, line(text_result("ok")), hang},
       300ms,
       nullptr,
       {{"completed", "ok"}}},
      {"an error result stands too",
       {line({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}}), hang},
       300ms,
       nullptr,
       engine_failed("claude.terminal.max_turns")},
      {"output ends and the process stays",
       {line(init_event()), {{"close_stdout", true}}, hang},
       300ms,
       nullptr,
       "exited"},
      {"a cancellation after the result",
       {{{"grandchild", true}}, line(text_result("ok")), answered, hang},
       test::kHangLimit,
       [](test::FakePlatform& platform, runs::HeartbeatSender&) {
         platform.request_cancellation(kRun.to_string());
       },
       engine_failed("run cancelled by request")},
      {"a heartbeat lost after the result",
       {line(text_result("ok")), answered, hang},
       test::kHangLimit,
       [](test::FakePlatform&, runs::HeartbeatSender& heartbeat) {
         // The Run was started with heartbeat_generation 0, and the state sent here carries 1.
         heartbeat.send(runs::HeartbeatState::unacknowledged(1));
       },
       "heartbeat_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases all use kRun, so a cancellation left over from one of them would also apply to the
    // next.
    platform_.reset();
    Scenario s;
    s.fake = {{"steps", c.steps}};
    s.exit_grace = c.exit_grace;
    if (c.act) {
      // The captured references stay valid because execute() joins this callback before it
      // returns. The ASSERT leaves only the lambda, so after a failed wait the turn still goes on
      // to its end.
      s.during = [&](runs::HeartbeatSender& heartbeat, const std::string& record) {
        ASSERT_TRUE(test::eventually([&] { return stdfs::exists(record + ".answered"); }));
        c.act(platform_, heartbeat);
      };
    }
    const auto r = execute(s);  // checks that every process of the Run has ended
    EXPECT_EQ(describe(r.outcome), c.expected);
    EXPECT_LT(r.took, test::kHangLimit / 2);
    // Guards the next line: a record without pgid would give no group to look for.
    ASSERT_TRUE(r.record.contains("pgid"));
    const pid_t group = r.record["pgid"].get<pid_t>();
    // Signal 0 sends nothing and only asks whether the group still has a member; ESRCH means it
    // has none. It is polled because a killed process still counts until its parent has reaped it.
    EXPECT_TRUE(test::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }))
        << "the process group is gone";
  }
}

TEST_F(ClaudeRunTest, HeartbeatLossStopsTheTurn) {
  Scenario s;
  s.fake = {{"steps", {line(init_event()), {{"hang", true}}}}};
  s.during = [&](runs::HeartbeatSender& heartbeat, const std::string& record) {
    // Waits for the fake's pid, so the loss meets a running process and not a start still under
    // way.
    test::eventually([&] { return pid_count(record) == 1; });
    heartbeat.send(runs::HeartbeatState::unacknowledged(1));
  };
  // A lost heartbeat has an outcome of its own, a bare string here, and is not reported as a
  // failed Run.
  EXPECT_EQ(describe(execute(s).outcome), "heartbeat_lost");
}

TEST_F(ClaudeRunTest, ResumeNoticeIsTheFirstFrameThenTextDeltas) {
  const stdfs::path directory = temp_ / "session";
  stdfs::create_directories(directory);
  // A turn that began and never completed: its Claude session cannot be trusted.
  test::write_file(directory / NATIVE_SESSION_FILE,
                   R"({"native_id":"old","message_ids":[],"run_ids":[],"dirty":true})");
  Scenario s;
  s.session_directory = directory;
  s.partial_messages = true;
  // One frame for the notice and one for each of the two text deltas. execute() holds the runtime
  // open until they have arrived.
  s.frames = 3;
  s.fake = {{"steps",
             {line(stream_event({{"type", "message_start"}})), line(text_delta("Hel")),
              line(text_delta("lo")), line(text_result("Hello"))}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"completed", "Hello"}}));
  // The partial-message flag takes position 8. A new --session-id, and no --resume, shows that the
  // dirty record's "old" session was given up.
  EXPECT_EQ(argv_of(r)[9], "--session-id");
  const auto frames = live_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["sequence"], 1);
  EXPECT_EQ(frames[0]["delta"], std::string(RESUME_NOTICE));
  // Like the length of the structured-result text, this pins the wording of the notice.
  EXPECT_EQ(std::string(RESUME_NOTICE).size(), 80u);
  EXPECT_EQ(frames[1]["sequence"], 2);
  EXPECT_EQ(frames[1]["delta"], "Hel");
  EXPECT_EQ(frames[2]["sequence"], 3);
  EXPECT_EQ(frames[2]["delta"], "lo");
  // The notice is a message of its own, while both deltas belong to the message that the stream
  // began. The sequence numbers run on across the two.
  EXPECT_NE(frames[0]["message_id"], frames[1]["message_id"]);
  EXPECT_EQ(frames[1]["message_id"], frames[2]["message_id"]);
}

TEST_F(ClaudeRunTest, WithTheSchemaOnlyTheStructuredTextBodyIsLive) {
  Scenario s;
  s.json_schema = true;
  s.partial_messages = true;
  s.frames = 2;
  // The two JSON pieces are {"kind":"text","body":"Par and tial", and the object is never closed.
  // The body therefore has to be read as it arrives: the frames are Par and tial, without the
  // closing quote. The plain text delta at the start must not be sent, or it would be the first
  // frame.
  s.fake = {{"steps",
             {line(stream_event({{"type", "message_start"}})), line(text_delta("ignored")),
              line(stream_event({{"type", "content_block_start"},
                                 {"index", 1},
                                 {"content_block", {{"type", "tool_use"}, {"name", "StructuredOutput"}}}})),
              line(json_delta(R"({"kind":"text","body":"Par)")), line(json_delta(R"(tial")")),
              line(stream_event({{"type", "content_block_stop"}, {"index", 1}})),
              line(envelope_result("Partial"))}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"completed", "Partial"}}));
  const auto frames = live_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["delta"], "Par");
  EXPECT_EQ(frames[1]["delta"], "tial");
}

TEST_F(ClaudeRunTest, LargePromptWhileTheEngineWritesFirstDoesNotDeadlock) {
  Scenario s;
  s.run.instructions = "Be brief.";
  std::get<protocol::RunInputMessages>(s.run.input).messages[0].body = std::string(1'000'000, 'p');
  // The fake writes 300,000 bytes before it reads any input, while a prompt of 1,000,000 bytes
  // waits for it. Both are more than a pipe usually holds, so an adapter that wrote the whole
  // prompt before reading output would block, and the fake with it.
  s.fake = {{"defer_stdin", true},
            {"steps", {{{"filler", 300'000}}, {{"read_stdin", true}}, line(text_result("read"))}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"completed", "read"}}));
  EXPECT_GE(r.record["stdin"].get<std::string>().size(), 1'000'000u);
}

TEST_F(ClaudeRunTest, OversizedArgumentFailsBeforeTheStart) {
  Scenario s;
  // Linux limits a single argument to 128 KiB, and 200,000 bytes exceed that. The instructions
  // travel as an argument, unlike the messages, which go through standard input.
  s.run.instructions = std::string(200'000, 'i');
  s.fake = {{"steps", {line(text_result("never"))}}};
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome)["failed"], "engine_failed");
  EXPECT_NE(describe(r.outcome)["message"].get<std::string>().find("--append-system-prompt"),
            std::string::npos);
  EXPECT_TRUE(r.pids.empty()) << "nothing was started";
}

// A step of the start that fails for a reason other than a passing shortage ends the Run naming
// the step and its cause; only the steps after the spawn have started (and stopped) anything.
TEST_F(ClaudeRunTest, StartFailuresNameTheirCause) {
  struct Case {
    const char* what;
    // Called after the default fake scenario is set, so a case may replace that as well.
    std::function<void(Scenario&)> set;
    json expected;
    bool started = false;  // a process was started, and stopped again
  };
  const auto unavailable = [](const std::string& message) {
    return failed(RunFailureReason::runtime_capability_unavailable, message);
  };
  const auto session = temp_ / "session";
  const Case cases[] = {
      {"structured results without --json-schema",
       [](Scenario& s) {
         s.run.enabled_structured_results = {{"t", "T", json::object(), 10, false}};
       },
       failed(RunFailureReason::runtime_capability_unavailable)},
      {"an unreadable session record",
       [&](Scenario& s) {
         s.session_directory = session;
         // A directory where the record's file belongs: it can be found but not read as a regular
         // file.
         stdfs::create_directories(session + "/" + std::string(NATIVE_SESSION_FILE));
       },
       unavailable("claude.session_unavailable: read native session: read " + session + "/" +
                   std::string(NATIVE_SESSION_FILE) + ": not a regular file")},
      {"a file where the artifact directory must be",
       [&](Scenario& s) {
         // With the schema on, the Run needs its artifact directory; the file written in its place
         // keeps it from being made. The expected value is left null because the message holds the
         // scratch path, which is known only once the turn has run.
         s.json_schema = true;
         s.in_scratch = [](const stdfs::path& scratch) {
           test::write_file(scratch / "artifact-output", "");
         };
       },
       json()},
      {"two plugins of one name",
       [&](Scenario& s) {
         put(temp_ / "p1/.claude-plugin/plugin.json", R"({"name":"same"})");
         put(temp_ / "p2/.claude-plugin/plugin.json", R"({"name":"same"})");
         s.projection.emplace();
         s.projection->plugin_directories = {temp_ / "p1", temp_ / "p2"};
       },
       unavailable("claude.capabilities_unavailable: check plugin directories: Plugin namespaces "
                   "conflict")},
      {"an invalid platform skill",
       [](Scenario& s) {
         s.run.platform_skills = {{"velmor-x", "no front matter"}};
       },
       unavailable("claude.platform_skills_unavailable: SKILL.md has no YAML frontmatter")},
      {"a session record that cannot be saved",
       [&](Scenario& s) {
         s.session_directory = session;
         // The directory has an entry in it, so it cannot simply be removed to make room for the
         // temporary file. The record is saved after the spawn, which is why this case counts as
         // started.
         stdfs::create_directories(session + "/native-session.tmp/in-the-way");
       },
       failed(RunFailureReason::runtime_capability_lost,
              "claude.session_begin_failed: save native session: remove " + session +
                  "/native-session.tmp: Is a directory"),
       true},
      {"a prompt the process does not read",
       [&](Scenario& s) {
         // A megabyte does not fit into the pipe, so the write is still going on when the fake
         // closes its standard input, and it then fails with a broken pipe. A short prompt could
         // be written completely before that.
         std::get<protocol::RunInputMessages>(s.run.input).messages[0].body =
             std::string(1'000'000, 'p');
         s.fake = {{"defer_stdin", true}, {"steps", {{{"close_stdin", true}}, {{"hang", true}}}}};
       },
       failed(RunFailureReason::runtime_capability_lost,
              "claude.prompt_write_failed: write prompt: Broken pipe"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    s.run.run_id = support::Uuid::v4();
    s.fake = {{"steps", {line(text_result("never"))}}};
    c.set(s);
    stdfs::path scratch;
    // The case's own hook is copied into the lambda before the assignment replaces it. Calling
    // s.in_scratch from inside would call this lambda again without end.
    s.in_scratch = [&, set = s.in_scratch](const stdfs::path& at) {
      scratch = at;
      if (set) set(at);
    };
    const auto r = execute(s);
    auto expected = c.expected;
    if (expected.is_null()) {
      // The system's own words for a directory that cannot be made where a file is.
      test::write_file(temp_ / "a-file", "");
      std::error_code in_the_way;
      // Makes the same mistake on purpose elsewhere, so the expected message uses this system's
      // own error text instead of a fixed one.
      stdfs::create_directories(temp_ / "a-file", in_the_way);
      expected = unavailable("claude.artifact_directory_unavailable: create " +
                             (scratch / "artifact-output").string() + ": " +
                             std::strerror(in_the_way.value()));
    }
    EXPECT_EQ(describe(r.outcome), expected);
    // A process stopped at once may not have come as far as saying it started.
    if (!c.started) {
      EXPECT_TRUE(r.pids.empty());
    }
    // Two cases put something in the way in this directory; left there, it could make a later case
    // fail for the wrong reason.
    stdfs::remove_all(session);
  }
}

// The Run's files for the agent, and the platform skills beside them, written again from a clean
// start after a try that met a real descriptor shortage.
TEST_F(ClaudeRunTest, AProjectionMetOutOfDescriptorsIsWrittenOnceTheyAreBack) {
  const auto view = temp_ / "view";
  put(view + "/notes/SKILL.md", "---\nname: notes\ndescription: Notes\n---\n");
  put(view + "/notes/more/deep.md", "deep");
  // Both turns take their setup from here, so the warm-up goes through the same steps as the turn
  // that meets the shortage.
  const auto projected = [&](Scenario& s) {
    s.projection.emplace();
    s.projection->skill_view = view;
    s.projection->mcp_servers = {{"local", {{"command", "node"}, {"env", {{"TOKEN", "t"}}}}}};
    s.run.platform_skills = {{"velmor-x", "---\nname: velmor-x\ndescription: X\n---\n"}};
    s.fake = {{"steps",
               {line(init_event({{{"name", "local"}, {"status", "connected"}}}, {"velmor-x"})),
                line(text_result("done"))}}};
  };
  // What runs without descriptors has run once before (see DescriptorsExhausted).
  Scenario warm;
  projected(warm);
  ASSERT_EQ(describe(execute(warm).outcome), (json{{"completed", "done"}}));

  Scenario s;
  projected(s);
  s.run.run_id = support::Uuid::v4();
  // An optional, so that the shortage can begin in one callback and end in the other: before_run
  // fills it, and the start gate empties it.
  std::optional<test::DescriptorsExhausted> exhausted;
  std::vector<std::string> asked;
  s.before_run = [&] { exhausted.emplace(); };
  // Gives the descriptors back before answering, so the next try can succeed. It agrees to a retry
  // only for the kind `exhausted`; another error would be final.
  s.start_gate = [&](const support::Error& error) -> asio::awaitable<bool> {
    exhausted.reset();
    asked.push_back(error.full());
    co_return error.kind() == support::ErrorKind::exhausted;
  };
  const auto r = execute(s);
  EXPECT_EQ(describe(r.outcome), (json{{"completed", "done"}}));
  // Exactly one question means that the second try went through. The MCP configuration is created
  // exclusively, so anything the first try had left of it would have made the second fail as well.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Too many open files"), std::string::npos) << asked[0];
  // Everything was handed over: the copy, the MCP configuration and the platform skill.
  const auto argv = argv_of(r);
  EXPECT_NE(std::find(argv.begin(), argv.end(), (r.scratch / "claude-skills").string()),
            argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), (r.scratch / "claude-mcp.json").string()),
            argv.end());
  EXPECT_NE(argv[7].find("velmor-x"), std::string::npos) << argv[7];
}

}  // namespace
}  // namespace velmor::engines
