#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "support/fake_pi_worker.hpp"
#include "support/line_reader.hpp"
#include "support/process.hpp"
#include "support/process_async.hpp"
#include "support/process_spawn.hpp"
#include "support/runtime.hpp"

namespace velmor::support::process {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

void make_executable(const std::string& path, const std::string& content = "#!/bin/sh\n") {
  test::write_file(path, content);
  ::chmod(path.c_str(), 0755);
}

std::string read_all(fs::Fd fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(FindExecutable, SearchesOnlyAbsoluteEntries) {
  TempDir dir;
  stdfs::create_directories(dir / "bin");
  stdfs::create_directories(dir / "cwd/rel");
  stdfs::create_directories(dir / "home/tools");
  make_executable(dir / "bin/tool");
  make_executable(dir / "cwd/tool");
  make_executable(dir / "cwd/rel/tool");
  make_executable(dir / "home/tools/hometool");
  test::write_file(dir / "bin/plain", "not executable");
  stdfs::create_directories(dir / "bin/adir");
  const stdfs::path cwd = dir / "cwd";
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", (dir / "home").c_str(), 1);

  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Empty and relative entries never reach the working directory.
      {"tool", ":.:rel:" + (dir / "bin"), dir / "bin/tool"},
      {"tool", "::.", std::nullopt},
      {"tool", std::nullopt, std::nullopt},
      {"tool", "", std::nullopt},
      {"hometool", "~/tools", dir / "home/tools/hometool"},
      // Not executable, or not a file: skipped.
      {"plain", dir / "bin", std::nullopt},
      {"adir", dir / "bin", std::nullopt},
      // A name with a separator is taken relative to the working directory, PATH unused.
      {"./tool", std::nullopt, cwd / "./tool"},
      {"rel/tool", dir / "bin", cwd / "rel/tool"},
      {dir / "bin/tool", std::nullopt, dir / "bin/tool"},
  };
  for (const auto& c : cases) {
    auto found = find_executable(c.name, c.path, cwd);
    if (c.expected) {
      ASSERT_TRUE(found) << c.name << " in " << c.path.value_or("<none>");
      EXPECT_EQ(found->string(), *c.expected);
    } else {
      EXPECT_FALSE(found) << c.name << " in " << c.path.value_or("<none>") << " gave " << *found;
    }
  }
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(Spawn, ChildSeesExactlyItsArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  Command command("/bin/sh");
  command.arg("-c")
      .arg("pwd; printf '%s|' \"$0\" \"$1\"; echo; env | sort")
      .arg("first")
      .arg("second arg")
      .env("ONE", "1")
      .env("TWO", "2")
      .env("ONE", "replaced")
      .current_dir(dir.path())
      .stdout_mode(Stdio::pipe);
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().message();
  const auto out = read_all(child->take_stdout());
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(out, stdfs::canonical(dir.path()).string() + "\nfirst|second arg|\nONE=replaced\nPWD=" +
                     stdfs::canonical(dir.path()).string() + "\nTWO=2\n");
}

TEST(Spawn, BareNameUsesTheCommandsPathAndReportsMissingPrograms) {
  TempDir dir;
  make_executable(dir / "hello", "#!/bin/sh\necho hi\n");
  Command command("hello");
  command.env("PATH", dir.path()).stdout_mode(Stdio::pipe);
  auto child = command.spawn();
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()), "hi\n");
  child->wait();

  auto missing = Command("velmor-no-such-program").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto relative_only = Command("hello").env("PATH", ".").current_dir(dir.path()).spawn();
  EXPECT_FALSE(relative_only);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndItsOwnGroupWhenAsked) {
  // The daemon ignores SIGPIPE once it uses pipes; the child must not inherit that.
  Command command("/bin/sh");
  command.arg("-c")
      .arg("ps -o pgid= -p $$; grep SigIgn /proc/self/status")
      .stdout_mode(Stdio::pipe)
      .new_process_group();
  auto child = command.spawn();
  ASSERT_TRUE(child);
  const pid_t pid = *child->id();
  const auto out = read_all(child->take_stdout());
  child->wait();
  EXPECT_NE(out.find(std::to_string(pid)), std::string::npos) << out;
  // /proc/self/status here is grep's own: bit 13 (SIGPIPE) must be clear.
  const auto mask_text = out.substr(out.find("SigIgn:") + 7);
  const auto mask = std::stoull(mask_text, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(Spawn, DroppedChildIsKilledAndReapedByMode) {
  struct Case {
    KillOnDrop mode;
    bool child_gone;
    bool grandchild_gone;
  };
  for (const auto& c : {Case{KillOnDrop::process, true, false}, Case{KillOnDrop::group, true, true},
                        Case{KillOnDrop::none, false, false}}) {
    TempDir dir;
    pid_t pid = 0;
    {
      Command command("/bin/sh");
      command.arg("-c")
          .arg("sleep 1000 & echo $! > " + (dir / "grandchild") + "; wait")
          .new_process_group()
          .kill_on_drop(c.mode);
      auto child = command.spawn();
      ASSERT_TRUE(child);
      pid = *child->id();
      ASSERT_TRUE(test::eventually([&] { return !test::read_file(dir / "grandchild").empty(); }));
    }
    const pid_t grandchild = std::stoi(test::read_file(dir / "grandchild"));
    // A group killed on drop: the grandchild dies when the scheduler next runs it.
    if (c.grandchild_gone) {
      EXPECT_TRUE(test::process_ends(grandchild));
    }
    EXPECT_EQ(test::process_alive(pid), !c.child_gone) << static_cast<int>(c.mode);
    if (c.child_gone) {
      // Reaped, not a zombie: the pid is gone entirely.
      EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(pid)));
    }
    EXPECT_EQ(test::process_alive(grandchild), !c.grandchild_gone) << static_cast<int>(c.mode);
    ::kill(-pid, SIGKILL);
    ::kill(grandchild, SIGKILL);
  }
}

TEST(ProcessAsync, WaitsForExitWithinALimitWithoutReaping) {
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    Command sleeper("/bin/sleep");
    sleeper.arg("1000");
    auto child = sleeper.spawn();
    EXPECT_TRUE(child);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await wait_for_exit_within(*child, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(child->id());

    child->start_kill();
    EXPECT_TRUE(co_await wait_for_exit_within(*child, test::kHangLimit));
    EXPECT_TRUE(child->id());  // exited, not yet reaped
    const auto status = co_await wait_and_reap(*child);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(child->id());
  }());
}

// A pipe whose write end the test feeds and whose read end a LineReader reads.
struct PipeFeed {
  fs::Fd write;
  std::unique_ptr<LineReader> reader;
  PipeFeed(const asio::any_io_executor& executor, std::size_t chunk) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write = fs::Fd(fds[1]);
    reader = std::make_unique<LineReader>(pipe_stream(executor, fs::Fd(fds[0])), chunk);
  }
  void feed(std::string_view bytes) {
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(LineReader, BoundsLinesAcrossReads) {
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    for (std::size_t chunk : {3u, 8u, 64u}) {
      PipeFeed pipe(co_await asio::this_coro::executor, chunk);
      // Limit 8: a line of exactly 8 is kept, 9 is refused, and the stream goes on after it.
      pipe.feed("12345678\n123456789\n\n  pad \r\nlast-without-newline");
      pipe.write = fs::Fd();
      std::vector<std::pair<LineReader::Outcome, std::string>> got;
      while (true) {
        auto read = co_await pipe.reader->read_line(8);
        if (read.outcome == LineReader::Outcome::end) break;
        got.emplace_back(read.outcome, read.text);
        if (got.size() > 10) break;
      }
      using O = LineReader::Outcome;
      const std::vector<std::pair<O, std::string>> expected = {
          {O::line, "12345678"}, {O::too_long, ""}, {O::line, ""},
          {O::line, "  pad \r"}, {O::too_long, ""},  // 20 bytes before the end of input
      };
      EXPECT_EQ(got, expected) << "chunk " << chunk;
    }
  }());
}

TEST(LineReader, CancelledReadKeepsBufferedBytes) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    PipeFeed pipe(co_await asio::this_coro::executor, 4);
    pipe.feed("hel");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(50ms);
    auto first = co_await (pipe.reader->read_line(100) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    pipe.feed("lo\n");
    auto read = co_await pipe.reader->read_line(100);
    EXPECT_EQ(read.outcome, LineReader::Outcome::line);
    EXPECT_EQ(read.text, "hello");
  }());
}

}  // namespace
}  // namespace velmor::support::process
