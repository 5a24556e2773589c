/*
 * Runs PiWorker against scripted fake worker processes and checks the ready handshake, the line
 * protocol, the worker's environment and the clean-up. A test describes the worker's behaviour as
 * JSON for a FakePiWorker, starts it with PiWorker::start inside a coroutine, and reads back what
 * the fake recorded once that coroutine has ended. The fixture redirects the temporary directory,
 * and the worker's agent directory is derived from it, so tests do not meet each other's
 * directories. A start that succeeds hands over a worker that is ended by stop() or by its
 * destruction, and both must take the worker's whole process group along.
 */
#include "engines/pi_worker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engines/child_process.hpp"
#include "gtest/gtest.h"
#include "support/fake_pi_worker.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakePiWorker;

const support::Uuid kHost = *support::Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
constexpr std::string_view kRun = "0190a0b1-0000-7000-8000-000000000001";

// Points the daemon's temporary directory at a private directory for the test, and puts a
// secret-looking variable in the daemon's environment that no worker may see.
class PiWorkerTest : public ::testing::Test {
 protected:
  PiWorkerTest() { test::ensure_logging(); }
  void SetUp() override {
    ::setenv("VELMOR_HOST_BEARER", "secret-bearer", 1);
  }
  // The environment belongs to the whole test process, so the variable would otherwise still be
  // set for later tests.
  void TearDown() override { ::unsetenv("VELMOR_HOST_BEARER"); }

  // The generous default limit keeps a slow machine from failing tests that are not about the
  // limit. The runtime argument lets a test put another interpreter, or a path that does not
  // exist, in place of node.
  PiWorkerOptions options(const FakePiWorker& fake, std::chrono::milliseconds ready = test::kHangLimit,
                          std::string runtime = test::node_binary()) {
    return {std::move(runtime), fake.script(), kHost, ready};
  }

  // Taking the callable by value matters: a coroutine lambda reaches its captures through the
  // closure object, and this copy lives until block_on has returned. The coroutine's locals, a
  // started worker among them, are destroyed while the runtime still exists.
  template <typename F>
  void run(F body) {
    support::Runtime runtime(2);
    runtime.block_on(body());
  }

  // Must stay declared before tmpdir_, which is built from its path. Destruction runs in reverse,
  // so the redirection ends before the directory object goes.
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
};

json ready_step(const json& ready = FakePiWorker::ready_message()) { return {{"send", ready}}; }

void expect_gone(pid_t pid) { EXPECT_TRUE(test::process_ends(pid)) << pid; }

TEST_F(PiWorkerTest, ReadyHandshake) {
  const std::string invalid = "Pi worker sent an invalid ready message";
  auto ready = FakePiWorker::ready_message();
  // Changes or adds one member in a copy of the valid ready message, so a refusal can be put down
  // to that member alone.
  auto with = [&](const char* key, json value) {
    auto copy = ready;
    copy[key] = std::move(value);
    return copy;
  };
  const std::string ready_text = ready.dump();
  struct Case {
    std::string name;
    json startup;
    // Absent is the success case; otherwise the whole error text must match, not just a part of
    // it.
    std::optional<std::string> error;  // absent: starts
    std::chrono::milliseconds limit = test::kHangLimit;
  };
  // The first line on stdout has to be the ready message: a log line, a progress message or an
  // empty line before it fails the start even though a valid ready follows. Output on stderr does
  // not count. The size bound is inclusive, so a line padded to 1048576 bytes (1024 * 1024) starts
  // the worker and one of 1048577 does not. Tags and ids are compared with case, and an extra
  // field is refused.
  const std::vector<Case> cases = {
      {"ready", json::array({ready_step()}), std::nullopt},
      {"empty catalogue", json::array({ready_step(FakePiWorker::ready_message(json::array()))}),
       std::nullopt},
      {"diagnostics on stderr first", json::array({{{"stderr", "booting"}}, ready_step()}),
       std::nullopt},
      {"surrounding white space and CR", json::array({{{"raw", "  \t" + ready_text + " \r"}}}),
       std::nullopt},
      {"exactly 1 MiB", json::array({{{"send", ready}, {"pad_to", 1048576}}}), std::nullopt},
      {"1 MiB + 1", json::array({{{"send", ready}, {"pad_to", 1048577}}}), invalid},
      {"log line first", json::array({{{"raw", "worker starting"}}, ready_step()}), invalid},
      {"progress first",
       json::array({ready_step({{"message_type", "progress"},
                                {"protocol_version", 1},
                                {"request_id", "ready"},
                                {"run_id", "ready"},
                                {"stage", "preparing"}}),
                    ready_step()}),
       invalid},
      {"tag case", json::array({ready_step(with("message_type", "Ready"))}), invalid},
      {"request id case", json::array({ready_step(with("request_id", "READY"))}), invalid},
      {"version 2", json::array({ready_step(with("protocol_version", 2))}), invalid},
      {"unknown field", json::array({ready_step(with("run_id", "x"))}), invalid},
      {"empty line", json::array({{{"raw", ""}}, ready_step()}), invalid},
      {"exit before ready", json::array({{{"exit", 0}}}), "Pi worker exited before ready"},
      {"silence", json::array({{{"sleep_ms", 600000}}}),
       "Pi worker did not report ready within 300ms; check the worker binary and its runtime on "
       "this machine",
       300ms},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so the pid checked at the end belongs to this case's process.
    FakePiWorker fake(json{{"startup", c.startup}});
    // The checks inside are EXPECT ones because a fatal ASSERT does a plain return, which a
    // coroutine does not allow. Hence the explicit tests of the result before it is used.
    run([&]() -> boost::asio::awaitable<void> {
      const auto started = std::chrono::steady_clock::now();
      auto result = co_await PiWorker::start(options(fake, c.limit));
      const auto took = std::chrono::steady_clock::now() - started;
      if (!c.error) {
        EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().full());
        if (result) {
          // Chosen by the case's name, so renaming that case in the table also changes what is
          // expected here.
          const auto& expected =
              c.name == "empty catalogue" ? json::array() : FakePiWorker::default_catalog();
          EXPECT_EQ(result->catalog, expected) << c.name;
          // Only a successful start gives the caller a worker to stop. After a failed one there is
          // no handle, so start itself has to have ended the process.
          co_await result->worker.stop();
        }
      } else {
        EXPECT_FALSE(result) << c.name;
        if (!result) {
          EXPECT_EQ(result.error().full(), *c.error) << c.name;
        }
        // Ended by its own limit: the default one had not yet come.
        if (c.limit < 1s) {
          EXPECT_LT(took, WORKER_READY_TIMEOUT) << c.name;
        }
      }
    });
    // Whatever happened, no worker is left behind.
    if (auto pid = fake.pid()) expect_gone(*pid);
  }
}

TEST_F(PiWorkerTest, ExitBeforeReadyIsLogged) {
  FakePiWorker fake(json{{"startup", json::array({{{"exit", 3}}})}});
  // The capture spans the whole run, so the event is caught whether it is logged before start
  // returns or while the runtime shuts down.
  const auto events = test::captured_events([&] {
    run([&]() -> boost::asio::awaitable<void> {
      EXPECT_FALSE(co_await PiWorker::start(options(fake)));
    });
  });
  const auto exited = test::events_named(events, "worker_exited");
  // Fatal, because the lines below index the first element. It also rules out the same exit being
  // logged twice.
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].level, "ERROR");
  EXPECT_EQ(exited[0].fields["host_id"], kHost.to_string());
  // The field is present but empty: the worker died before any run was sent to it.
  EXPECT_EQ(exited[0].fields["run_id"], "");
  EXPECT_EQ(exited[0].fields["reason"], "before_ready");
}

// Whole seconds are written without a fraction and 1500 ms becomes 1.5s, while the handshake table
// expects 300 ms to stay in milliseconds. The first check also pins the default limit to 60
// seconds.
TEST_F(PiWorkerTest, ReadyTimeoutTextShowsTheLimit) {
  EXPECT_EQ(worker_ready_timeout_text(WORKER_READY_TIMEOUT),
            "Pi worker did not report ready within 60s; check the worker binary and its runtime "
            "on this machine");
  EXPECT_NE(worker_ready_timeout_text(1500ms).find("within 1.5s;"), std::string::npos);
}

TEST_F(PiWorkerTest, StartFailures) {
  // One fake serves all three attempts, so the missing pid at the end covers each of them.
  FakePiWorker fake;
  run([&]() -> boost::asio::awaitable<void> {
    auto missing = co_await PiWorker::start(options(fake, test::kHangLimit, "/nonexistent/bin/bun"));
    EXPECT_FALSE(missing);
    if (!missing) {
      // The chain runs from the outer context to the cause, here the system's text for a missing
      // executable.
      EXPECT_EQ(missing.error().chain(),
                (std::vector<std::string>{"start Pi worker", "No such file or directory"}));
    }
    // An agent directory that others may write to is refused before anything starts.
    const auto agent_dir = worker_pi_coding_agent_dir(kHost);
    // The directory is made first and its mode set separately, because the umask would strip the
    // write bits from a mode given at creation.
    stdfs::create_directories(agent_dir);
    ::chmod(agent_dir.c_str(), 0777);
    auto open_dir = co_await PiWorker::start(options(fake));
    EXPECT_FALSE(open_dir);
    if (!open_dir) {
      // Index 0 is the outer context, the same text that message() gives; index 1 names the step
      // that failed.
      EXPECT_EQ(open_dir.error().chain().at(1), "prepare Pi worker agent directory");
      EXPECT_EQ(open_dir.error().message(), "start Pi worker");
    }
    // The path has to be free before the link can take its place. The link leads to an existing
    // directory, so a check that followed links would find a directory there.
    stdfs::remove(agent_dir);
    stdfs::create_directory_symlink(temp_.path(), agent_dir);
    EXPECT_FALSE(co_await PiWorker::start(options(fake)));
  });
  EXPECT_FALSE(fake.pid());  // never started
}

TEST_F(PiWorkerTest, WorkerEnvironmentAndPrivateAgentDirectory) {
  FakePiWorker fake;
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await PiWorker::start(options(fake));
    EXPECT_TRUE(started);
    if (started) co_await started->worker.stop();
  });
  const auto agent_dir = worker_pi_coding_agent_dir(kHost);
  // Two levels up from the agent directory is the test's temporary directory, which shows that the
  // redirection was honoured.
  EXPECT_EQ(agent_dir.parent_path().parent_path(), stdfs::path(temp_.path()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the directory check
  // below.
  ASSERT_EQ(::lstat(agent_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: the owner has full access, group
  // and others have none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto env = fake.environment();
  EXPECT_EQ(env.value("VELMOR_HOST_ID", ""), kHost.to_string());
  EXPECT_EQ(env.value("PI_CODING_AGENT_DIR", ""), agent_dir.string());
  EXPECT_EQ(env.value("TMPDIR", ""), temp_.path());
  EXPECT_FALSE(env.contains("VELMOR_HOST_BEARER"));
  // Wider than the check on the bearer variable: a VELMOR_ variable of any other name that reaches
  // the worker fails here too.
  for (const auto& [name, value] : env.items()) {
    if (name.starts_with("VELMOR_")) {
      EXPECT_TRUE(name == "VELMOR_HOST_ID") << name;
    }
  }
}

// The scripts leave out the run and request ids, yet the test below expects kRun in the progress
// it receives, so the fake has to supply them.
json message(std::string type, json fields = json::object()) {
  fields["message_type"] = std::move(type);
  return fields;
}

TEST_F(PiWorkerTest, LinesBothWaysThenStop) {
  // The invalid lines sit between valid ones on purpose: the worker's stream must survive them.
  // After the cancel the fake sends one last message and exits, which gives the reader both a
  // final line and an end of output.
  FakePiWorker fake(json{
      {"grandchild", true},
      {"on_start_run", json::array({
                           {{"send", message("progress", {{"stage", "generating"}})}},
                           {{"raw", "   "}},
                           {{"raw", "not json"}},
                           {{"filler", 1048577}},
                           {{"send", message("assistant_text_delta", {{"delta", "Hel"}})}},
                           {{"send", message("completed", {{"body", "Hello"}})}},
                       })},
      {"on_cancel_run", json::array({{{"send", message("failed", {{"reason", "engine_failed"},
                                                                  {"summary", "Run cancelled"}})}},
                                     {{"exit", 0}}})},
  });
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await PiWorker::start(options(fake));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto& worker = started->worker;
    const json start_run = {{"message_type", "start_run"},
                            {"protocol_version", 1},
                            {"request_id", kRun},
                            {"run_id", kRun}};
    EXPECT_TRUE(co_await worker.send(start_run));

    // Returns null when the line is of another kind, so callers test the pointer first. It points
    // into the line passed in and is stale once that variable is assigned again.
    auto expect_message = [&](const WorkerLine& line) -> const protocol::WorkerToHostMessage* {
      const auto* m = std::get_if<protocol::WorkerToHostMessage>(&line);
      EXPECT_TRUE(m) << "line kind " << line.index();
      return m;
    };
    WorkerLine line = co_await worker.next_message();
    if (auto* m = expect_message(line)) {
      const auto* progress = std::get_if<protocol::worker_message::Progress>(&m->message);
      EXPECT_TRUE(progress && progress->run_id == kRun && progress->request_id == kRun);
    }
    for (int i = 0; i < 3; ++i) {  // blank, not JSON, 1 MiB + 1
      // Each bad line uses up exactly one call, so the text delta is the fifth thing read: one
      // progress, three invalid lines, then the delta.
      EXPECT_TRUE(std::holds_alternative<WorkerInvalidLine>(co_await worker.next_message()));
    }
    line = co_await worker.next_message();
    if (auto* m = expect_message(line)) {
      const auto* delta = std::get_if<protocol::worker_message::AssistantTextDelta>(&m->message);
      EXPECT_TRUE(delta && delta->delta == "Hel");
    }
    line = co_await worker.next_message();
    if (auto* m = expect_message(line)) {
      const auto* completed = std::get_if<protocol::worker_message::Completed>(&m->message);
      EXPECT_TRUE(completed && completed->body == "Hello");
    }

    EXPECT_TRUE(co_await worker.cancel_run(kRun));
    line = co_await worker.next_message();
    if (auto* m = expect_message(line)) {
      EXPECT_TRUE(std::holds_alternative<protocol::worker_message::Failed>(m->message));
    }
    EXPECT_TRUE(std::holds_alternative<WorkerEndOfOutput>(co_await worker.next_message()));
    // Polled, because the end of the output and the exit of the process are noticed separately and
    // may come in either order.
    EXPECT_TRUE(test::eventually([&] { return worker.has_exited(); }));
    // Still needed after the exit: the grandchild is left in the process group and has to be ended
    // by this call.
    co_await worker.stop();
    EXPECT_FALSE(worker.pid());
    // Writing to a worker that is gone is an error, not a crash.
    EXPECT_FALSE(co_await worker.send(start_run));
  });

  // The lines the worker received, byte for byte.
  std::istringstream lines(test::read_file(fake.dir() / "received.jsonl"));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The keys come out in alphabetical order because the JSON library sorts object members. The
  // cancel line uses the run's id as its request id as well.
  EXPECT_EQ(first, R"({"message_type":"start_run","protocol_version":1,"request_id":")" +
                       std::string(kRun) + R"(","run_id":")" + std::string(kRun) + R"("})");
  EXPECT_EQ(second, R"({"message_type":"cancel_run","protocol_version":1,"request_id":")" +
                        std::string(kRun) + R"(","run_id":")" + std::string(kRun) + R"("})");
  // The grandchild in the worker's group went with the stop.
  ASSERT_TRUE(fake.grandchild_pid());
  expect_gone(*fake.grandchild_pid());
}

TEST_F(PiWorkerTest, StopAndDropLeaveNoProcess) {
  // In the second round nothing calls stop(): the worker is destroyed when the coroutine ends, and
  // that alone must give the same result.
  for (const bool drop : {false, true}) {
    FakePiWorker fake(json{{"grandchild", true}});
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await PiWorker::start(options(fake));
      EXPECT_TRUE(started);
      if (!started) co_return;
      if (!drop) {
        co_await started->worker.stop();
        EXPECT_FALSE(started->worker.pid());
      }
    });
    ASSERT_TRUE(fake.pid());
    // Reaped: not even a zombie is left of the worker.
    EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(*fake.pid()))) << drop;
    ASSERT_TRUE(fake.grandchild_pid());
    // Given time to end, unlike the worker above: the grandchild is not a child of this process,
    // so it cannot be reaped here.
    expect_gone(*fake.grandchild_pid());
  }
}

TEST_F(PiWorkerTest, RunsUnderBun) {
  const auto bun = test::bun_binary();
  // The path is dereferenced below, which relies on this check.
  VELMOR_NEED_PEER(bun.has_value(), "bun");
  // The same fake script as under node, so the handshake, one run and the stop are shown not to
  // depend on which runtime executes the worker.
  FakePiWorker fake(json{
      {"on_start_run", json::array({{{"send", message("completed", {{"body", "from bun"}})}}})}});
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await PiWorker::start(options(fake, test::kHangLimit, *bun));
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    if (!started) co_return;
    EXPECT_EQ(started->catalog, FakePiWorker::default_catalog());
    const json start_run = {{"message_type", "start_run"},
                            {"protocol_version", 1},
                            {"request_id", kRun},
                            {"run_id", kRun}};
    EXPECT_TRUE(co_await started->worker.send(start_run));
    auto line = co_await started->worker.next_message();
    const auto* m = std::get_if<protocol::WorkerToHostMessage>(&line);
    EXPECT_TRUE(m && std::holds_alternative<protocol::worker_message::Completed>(m->message));
    co_await started->worker.stop();
  });
  EXPECT_EQ(fake.environment().value("VELMOR_HOST_ID", ""), kHost.to_string());
}

}  // namespace
}  // namespace velmor::engines
