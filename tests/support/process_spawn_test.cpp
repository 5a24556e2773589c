/*
 * Tests how programs are looked up, how children are started, killed and reaped, and how their
 * output is read line by line. The spawn tests mostly run small shell scripts that print what they
 * see of their own state, then compare that text or probe the processes by pid. The asynchronous
 * tests run coroutines, on a Runtime or on a single-threaded io_context where the order of steps
 * matters. Several tests change state of the whole test process, such as HOME, its descriptors or
 * its open-file limit, so they cannot run beside others in the same process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "support/descriptors.hpp"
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

// The default content is enough for lookups, which never run the file. The mode is set separately
// because write_file creates files without execute permission.
void make_executable(const std::string& path, const std::string& content = "#!/bin/sh\n") {
  test::write_file(path, content);
  ::chmod(path.c_str(), 0755);
}

// Takes the descriptor over and closes it on return. It blocks until every holder of the write end
// has closed it, so a caller need not wait for the child first; a read error ends it like end of
// stream.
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
  // The working directory and its rel subdirectory each get a tool of their own, so a lookup that
  // followed a relative PATH entry would find a wrong file instead of nothing.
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

  // A path of nullopt means no PATH at all, as distinct from an empty one; an expected value of
  // nullopt means that nothing may be found.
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
    // The search path and working directory are passed in, so only the "~/tools" case depends on
    // the HOME set above.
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

// With sh -c, the first argument after the script becomes $0 and the next $1, so the output shows
// that "second arg" arrives as one argument. Setting ONE twice must leave a single entry with the
// later value.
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
  // PWD is added by the shell itself; ONE and TWO are the whole environment it was given. The path
  // is canonical because the temporary directory may be reached through a symbolic link, which the
  // shell resolves.
  EXPECT_EQ(out, stdfs::canonical(dir.path()).string() + "\nfirst|second arg|\nONE=replaced\nPWD=" +
                     stdfs::canonical(dir.path()).string() + "\nTWO=2\n");
}

TEST(Spawn, BareNameUsesTheCommandsPathAndReportsMissingPrograms) {
  TempDir dir;
  make_executable(dir / "hello", "#!/bin/sh\necho hi\n");
  Command command("hello");
  // The program lies only in the PATH set on the command, so finding it proves that this PATH is
  // searched and not the one of the test process.
  command.env("PATH", dir.path()).stdout_mode(Stdio::pipe);
  auto child = command.spawn();
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()), "hi\n");
  child->wait();

  auto missing = Command("velmor-no-such-program").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The program does exist in the child's directory, yet a PATH of "." must not lead to it.
  auto relative_only = Command("hello").env("PATH", ".").current_dir(dir.path()).spawn();
  EXPECT_FALSE(relative_only);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndItsOwnGroupWhenAsked) {
  // The daemon ignores SIGPIPE once it uses pipes; the child must not inherit that.
  Command command("/bin/sh");
  // The script prints its process group, which equals its own pid when it leads a new group, and
  // then the mask of ignored signals.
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
  // The offset 7 skips "SigIgn:", and stoull skips the blank after it and reads hexadecimal.
  // Signal n is bit n - 1, so SIGPIPE, 13, is 0x1000.
  const auto mask = std::stoull(mask_text, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(Spawn, ChildHoldsOnlyTheStandardStreamsItWasGiven) {
  // Descriptors of ours that missed close-on-exec: neither may reach a child.
  fs::Fd stray_file(::open("/dev/null", O_RDONLY));
  // Both are opened without a close-on-exec flag on purpose and stay open through every case
  // below.
  fs::Fd stray_socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(stray_file && stray_socket);

  // Gives nothing when the descriptor is closed here; an inherited stream is then expected to be
  // closed in the child as well.
  const auto own_target = [](int fd) -> std::optional<std::string> {
    std::error_code ec;
    auto target = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return target.string();
  };
  struct Case {
    Stdio in, out, err;
  };
  // Three uniform cases and a mixed one, so that a stream set up with its neighbour's mode is
  // noticed.
  for (const auto& c :
       {Case{Stdio::inherit, Stdio::inherit, Stdio::inherit},
        Case{Stdio::null, Stdio::null, Stdio::null}, Case{Stdio::pipe, Stdio::pipe, Stdio::pipe},
        Case{Stdio::null, Stdio::pipe, Stdio::inherit}}) {
    const Stdio modes[3] = {c.in, c.out, c.err};
    const std::string label = std::to_string(static_cast<int>(c.in)) +
                              std::to_string(static_cast<int>(c.out)) +
                              std::to_string(static_cast<int>(c.err));
    test::DescriptorReporter reporter("child");
    Command command(reporter.program());
    command.stdin_mode(c.in).stdout_mode(c.out).stderr_mode(c.err);
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait().success()) << label;
    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 1u) << label;
    const auto& found = reports[0].descriptors;

    std::map<int, std::string> expected;
    for (int stream = 0; stream < 3; ++stream) {
      switch (modes[stream]) {
        case Stdio::inherit:
          if (auto target = own_target(stream)) expected[stream] = *target;
          break;
        case Stdio::null:
          expected[stream] = "/dev/null";
          break;
        case Stdio::pipe:
          // A pipe of its own: only its kind can be known here.
          if (found.contains(stream) && found.at(stream).starts_with("pipe:")) {
            expected[stream] = found.at(stream);
          } else {
            // No real pipe has this target, so the comparison fails and its message shows what was
            // found instead.
            expected[stream] = "pipe:[...]";
          }
          break;
      }
    }
    // The whole maps are compared, so a stray descriptor in the child fails the test just as a
    // wrong stream does.
    EXPECT_EQ(found, expected) << label;
  }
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
      // The block ends the child's lifetime: leaving it drops the child, and what follows looks at
      // what that did.
      Command command("/bin/sh");
      command.arg("-c")
          .arg("sleep 1000 & echo $! > " + (dir / "grandchild") + "; wait")
          .new_process_group()
          .kill_on_drop(c.mode);
      auto child = command.spawn();
      ASSERT_TRUE(child);
      pid = *child->id();
      // The child may be dropped only after the grandchild's pid is on disk; earlier, the shell
      // could die before starting or recording it.
      ASSERT_TRUE(test::eventually([&] { return !test::read_file(dir / "grandchild").empty(); }));
    }
    const pid_t grandchild = std::stoi(test::read_file(dir / "grandchild"));
    // A group killed on drop: the grandchild dies when the scheduler next runs it.
    if (c.grandchild_gone) {
      EXPECT_TRUE(test::process_ends(grandchild));
    }
    // With KillOnDrop::none the shell must still be there, waiting for its sleep.
    EXPECT_EQ(test::process_alive(pid), !c.child_gone) << static_cast<int>(c.mode);
    if (c.child_gone) {
      // Reaped, not a zombie: the pid is gone entirely.
      EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(pid)));
    }
    // Comes before the cleanup below, which kills the whole group and would hide which processes
    // the drop left alive.
    EXPECT_EQ(test::process_alive(grandchild), !c.grandchild_gone) << static_cast<int>(c.mode);
    ::kill(-pid, SIGKILL);
    ::kill(grandchild, SIGKILL);
  }
}

// One line from `fd`, waiting at most the hang limit for each byte; what came before the end of
// the stream or the limit otherwise.
std::string read_line_within(int fd) {
  std::string line;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    // poll takes milliseconds, hence the factor of 1000. Each byte gets a fresh limit, so a slow
    // but steady writer is not cut off.
    if (::poll(&ready, 1, static_cast<int>(test::kHangLimit.count() * 1000)) <= 0) return line;
    char c = 0;
    // Reading single bytes leaves whatever follows the newline in the pipe.
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

// The probe starts its child from a thread that ends at once, then dies by SIGKILL: the child
// outlives the thread and not the process.
TEST(Spawn, ChildDiesWithTheProcessThatStartedIt) {
  // The inner shell waits for a line, echoes it and then becomes a sleep that would far outlast
  // the test, so only a kill can end it early.
  Command command(VELMOR_SPAWN_PROBE);
  command.arg("/bin/sh")
      .arg("-c")
      .arg("read line; echo \"$line\"; exec sleep 1000")
      .stdin_mode(Stdio::pipe)
      .stdout_mode(Stdio::pipe);
  auto probe = command.spawn();
  ASSERT_TRUE(probe) << probe.error().message();
  // Held in a variable so that the pipe stays open; a discarded descriptor would close at once and
  // give the reader end of input.
  const auto probe_stdin = probe->take_stdin();
  const auto report = read_line_within(probe->take_stdout().get());
  // A report such as "4711 alive" splits into the child's pid and the line it echoed, which it can
  // only have sent while running.
  const auto space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  const pid_t child = std::stoi(report.substr(0, space));
  EXPECT_EQ(report.substr(space + 1), "alive") << "the child died with the thread that started it";

  // SIGKILL leaves the probe no chance to end its child itself, so the child's death has to follow
  // from the way it was started.
  probe->start_kill();
  probe->wait();
  EXPECT_TRUE(test::process_ends(child)) << "the child outlived its parent";
  ::kill(child, SIGKILL);
}

TEST(Spawn, ChildStartsWithTheOpenFileLimitTheDaemonStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test lowers the soft limit to 256 and expects it to be raised to the hard one, which shows
  // nothing unless the hard limit is higher.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  // A guard rather than closing statements, because a failed ASSERT returns early and later tests
  // would inherit the low limit.
  struct Restore {
    rlimit limit;
    ~Restore() {
      set_child_open_file_limit(std::nullopt);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{saved};
  // Only the soft limit drops. An unprivileged process cannot raise a hard limit again once it is
  // lowered.
  const rlimit started{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);

  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  // This process now has the raised limit, so the 256 the shell prints below cannot be plain
  // inheritance.
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  Command command("/bin/sh");
  command.arg("-c").arg("ulimit -Sn").stdout_mode(Stdio::pipe);
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_all(child->take_stdout()), "256\n");
  EXPECT_TRUE(child->wait().success());
}

// A child that cannot start is reported with the cause of its own failure: a text that holds a
// NUL is refused before anything runs (exec would cut it), a failure inside the child comes back
// with its error.
TEST(Spawn, StartFailuresAreReportedAsThemselves) {
  TempDir dir;
  // It has execute permission but no "#!" line, so the lookup accepts it and exec itself refuses
  // it. Expecting ENOEXEC also shows that no shell is tried in its place.
  make_executable(dir / "not-a-program", "neither a binary nor a script\n");
  const std::string marker = dir / "ran";
  // Builds a fresh command each time, since the cases add to it. If it ever ran, it would leave
  // the marker file behind.
  const auto shell = [&] {
    Command command("/bin/sh");
    command.arg("-c").arg("touch " + marker);
    return command;
  };
  struct Case {
    const char* name;
    Command command;
    std::error_code error;
  };
  // Texts with a NUL are built with an explicit length, as a plain literal would end at the NUL:
  // "/bin/sh", the NUL and "-x" make 10 bytes. SpawnRefusal values convert to error codes, so
  // refusals and system errors share one field.
  std::vector<Case> cases = {
      {"program", Command(std::string("/bin/sh\0-x", 10)).arg("-c").arg("touch " + marker),
       SpawnRefusal::nul_in_program},
      {"argument", shell().arg(std::string("x\0y", 3)), SpawnRefusal::nul_in_argument},
      {"directory", shell().current_dir(std::string("/tmp\0/elsewhere", 15)),
       SpawnRefusal::nul_in_directory},
      {"variable name", shell().env(std::string("NAME\0X", 6), "v"),
       SpawnRefusal::nul_in_environment},
      {"variable value", shell().env("NAME", std::string("v\0w", 3)),
       SpawnRefusal::nul_in_environment},
      {"missing directory", shell().current_dir(dir / "missing"),
       std::error_code(ENOENT, std::system_category())},
      {"not a program", Command(dir / "not-a-program"),
       std::error_code(ENOEXEC, std::system_category())},
  };
  for (auto& c : cases) {
    auto child = c.command.spawn();
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), c.error) << c.name << ": " << child.error().message();
  }
  // One check covers all the shell cases: none of them may have run its touch.
  EXPECT_FALSE(stdfs::exists(marker));
  // The message names the program by the last part of its path, git, followed by the text of the
  // cause.
  EXPECT_EQ(command_start_error("/usr/bin/git", SpawnRefusal::nul_in_argument).message(),
            "无法启动 git：an argument holds a NUL character");
}

TEST(ProcessAsync, WaitsForExitWithinALimitWithoutReaping) {
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    Command sleeper("/bin/sleep");
    sleeper.arg("1000");
    auto child = sleeper.spawn();
    // ASSERT macros contain a plain return, which a coroutine does not allow, so EXPECT is used
    // throughout the coroutines.
    EXPECT_TRUE(child);
    const auto started = std::chrono::steady_clock::now();
    // The sleep lasts 1000 seconds, so the limit must be what ends this wait, and not before the
    // 100 ms are over. The child keeps its id because it is still running.
    EXPECT_FALSE(co_await wait_for_exit_within(*child, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(child->id());

    child->start_kill();
    EXPECT_TRUE(co_await wait_for_exit_within(*child, test::kHangLimit));
    EXPECT_TRUE(child->id());  // exited, not yet reaped
    // Only this call reaps: the id stays valid until here, so the pid cannot be reused in the
    // meantime, and it is gone afterwards.
    const auto status = co_await wait_and_reap(*child);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(child->id());
  }());
}

// A pipe whose write end the test feeds and whose read end a LineReader reads.
struct PipeFeed {
  fs::Fd write;
  std::unique_ptr<LineReader> reader;
  // chunk is passed on to the reader, so tests can choose where reads split a line. A constructor
  // cannot use ASSERT, hence the EXPECT on pipe2.
  PipeFeed(const asio::any_io_executor& executor, std::size_t chunk) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write = fs::Fd(fds[1]);
    reader = std::make_unique<LineReader>(pipe_stream(executor, fs::Fd(fds[0])), chunk);
  }
  void feed(std::string_view bytes) {
    // The texts are far smaller than a pipe's buffer, so the write neither blocks nor comes up
    // short. Feeding an empty text writes 0 bytes and passes.
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(LineReader, BoundsLinesAcrossReads) {
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    // The input is 48 bytes: chunks of 3 split its longer lines over several reads, 8 equals the
    // line limit, and 64 can take everything at once.
    for (std::size_t chunk : {3u, 8u, 64u}) {
      PipeFeed pipe(co_await asio::this_coro::executor, chunk);
      // Limit 8: a line of exactly 8 is kept, 9 is refused, and the stream goes on after it.
      pipe.feed("12345678\n123456789\n\n  pad \r\nlast-without-newline");
      // Closing the write end lets the reader reach the end outcome after the last, unterminated
      // text.
      pipe.write = fs::Fd();
      std::vector<std::pair<LineReader::Outcome, std::string>> got;
      while (true) {
        auto read = co_await pipe.reader->read_line(8);
        if (read.outcome == LineReader::Outcome::end) break;
        got.emplace_back(read.outcome, read.text);
        // The input yields five results, so a reader that never reports the end fails the
        // comparison instead of looping forever.
        if (got.size() > 10) break;
      }
      using O = LineReader::Outcome;
      // The carriage return is kept and counts: "  pad \r" is 7 bytes, within the limit of 8. A
      // line that is too long comes back without text.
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
    // There is no newline yet, so the read cannot finish and the timer must win. Index 1 below is
    // the timer's side of the ||, which cancels the read.
    pipe.feed("hel");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(50ms);
    auto first = co_await (pipe.reader->read_line(100) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    // Only the missing part is sent, so "hello" can come out only if the cancelled read left "hel"
    // in the reader.
    pipe.feed("lo\n");
    auto read = co_await pipe.reader->read_line(100);
    EXPECT_EQ(read.outcome, LineReader::Outcome::line);
    EXPECT_EQ(read.text, "hello");
  }());
}

// A cancelled read leaves the reader holding exactly the bytes it received, whether the
// cancellation finds the read waiting or lands after its bytes arrived but before the reader
// resumed (the reader then goes on to its next read cancelled). The io_context runs on this
// thread only, so the order of each case is fixed.
TEST(LineReader, CancellationNeverLosesNorInventsBytes) {
  struct Case {
    const char* name;
    std::string_view before, after;  // fed before the cancelled read starts, and after it ended
  };
  // Both cases add up to "hello\n"; they differ in whether the cancelled read had bytes to take.
  const Case cases[] = {
      {"bytes arrived", "hel", "lo\n"},
      {"waiting for bytes", "", "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PipeFeed pipe(io.get_executor(), 4);
    pipe.feed(c.before);
    asio::cancellation_signal signal;
    // got_line tells a finished line from a read that ended by exception or with another outcome.
    bool ended = false, got_line = false;
    // Queued behind the read's start: by then the read has taken the bytes waiting for it (their
    // completion is queued behind this) or waits for bytes.
    asio::co_spawn(io, pipe.reader->read_line(100),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr thrown, LineReader::Read read) {
                         ended = true;
                         got_line = !thrown && read.outcome == LineReader::Outcome::line;
                       }));
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    // Returns once no work is left, so the cancelled read has ended and its handler has run before
    // the checks below.
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(got_line);

    pipe.feed(c.after);
    std::optional<LineReader::Read> next;
    // run leaves the context stopped when its work is done, and without restart the second run
    // would return at once without reading.
    io.restart();
    asio::co_spawn(io, pipe.reader->read_line(100),
                   [&](std::exception_ptr thrown, LineReader::Read read) {
                     // next stays empty when the read throws, so the assertion below reports that
                     // case as well.
                     if (!thrown) next = std::move(read);
                   });
    io.run();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->outcome, LineReader::Outcome::line);
    // A lost byte would shorten the text and a repeated one would lengthen it, so the exact
    // comparison catches both.
    EXPECT_EQ(next->text, "hello");
  }
}

}  // namespace
}  // namespace velmor::support::process
