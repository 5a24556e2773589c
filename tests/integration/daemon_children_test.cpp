// The daemon's children end with it, however it ends, and start with the open-file limit the
// daemon was started with; what a killed daemon left in its staging directory never stops the
// next start.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/daemon.hpp"
#include "support/archive_builder.hpp"
#include "support/eventually.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const std::string kToken = "children-token";

// Goes out under `kToken`, the same constant both tests pass to the daemon as
// `--capability-mgmt-token`; a daemon started with another token would not match it.
std::pair<int, std::string> post(int port, const std::string& path, const json& body) {
  return management_call(port, kToken, "POST", path, body);
}

// A `git` whose fetch records its pid and open-file limit, then writes into the clone directory
// until it is killed; its other commands succeed at once.
void write_writing_git(const stdfs::path& bin) {
  stdfs::create_directories(bin);
  // Padding the arguments with spaces matches `fetch` only as a whole word, so `-C dir fetch
  // origin` matches and `prefetch` does not. The limit is written before the pid, and the pid file
  // is renamed into place, so once `pid` exists both files are complete.
  write_file((bin / "git").string(),
             "#!/bin/sh\n"
             "case \" $* \" in *\" fetch \"*) ;; *) exit 0 ;; esac\n"
             "ulimit -Sn > \"$PROBE_DIR/open-files\"\n"
             "echo $$ > \"$PROBE_DIR/pid.tmp\" && mv \"$PROBE_DIR/pid.tmp\" \"$PROBE_DIR/pid\"\n"
             "while :; do echo x >> written; sleep 0.01; done\n");
  ::chmod((bin / "git").c_str(), 0755);
}

TEST(DaemonChildren, HelperDiesWithTheKilledDaemonAndTheNextStartIsReady) {
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  const stdfs::path bin = daemon.temp / "bin";
  const stdfs::path probe = daemon.temp / "probe";
  write_writing_git(bin);
  stdfs::create_directories(probe);
  const auto ready = daemon.temp / "ready";
  auto env = daemon.env(platform);
  // The fake comes first in the search path, so a lookup of `git` finds it before the real one.
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  env["PROBE_DIR"] = probe.string();

  // The request needs its own thread because `run_process` below holds this one until the daemon
  // is dead. It starts before the daemon does, so it first polls for the ready file.
  std::thread inspection([&] {
    if (!eventually([&] { return !read_file(ready).empty(); })) return;
    // Answered by the daemon's death.
    post(management_port(ready), "/capability-manager/plugins/inspect",
         {{"source", {{"kind", "git"}, {"location", "https://example.invalid/plugin"}}}});
  });
  // Started under a soft open-file limit below its hard one: the daemon raises its own.
  auto killed = run_process({"/bin/sh", "-c", "ulimit -Sn 512 && exec \"$0\" \"$@\"",
                             VELMOR_DAEMON_BINARY, "--ready-file", ready, "--capability-mgmt-bind",
                             "127.0.0.1:0", "--capability-mgmt-token", kToken},
                            {.env = env, .kill_when = [&](const ProcessResult&) {
                               // By now the helper is running and has recorded its limit. The
                               // shell's `exec` put the daemon in its own place, so the kill hits
                               // the daemon and not a wrapper.
                               return stdfs::exists(probe / "pid");
                             }});
  // Joined ahead of the first ASSERT, which returns on failure: destroying a joinable thread would
  // terminate the whole test program.
  inspection.join();
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  const pid_t helper = std::stoi(read_file(probe / "pid"));
  // An EXPECT, so that a helper that did survive is still killed on the next line instead of
  // writing on.
  EXPECT_TRUE(process_ends(helper)) << "the helper outlived the daemon";
  ::kill(helper, SIGKILL);
  // The soft limit set by the shell, not the raised one the daemon works under.
  EXPECT_EQ(read_file(probe / "open-files"), "512\n");

  const auto restarted_ready = daemon.temp / "restarted-ready";
  // The same temporary directory as before, so this start meets whatever the killed daemon left in
  // staging.
  auto restarted = run_process({VELMOR_DAEMON_BINARY, "--once", "--ready-file", restarted_ready},
                               {.env = daemon.env(platform)});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(read_file(restarted_ready), "ready");
  // `is_empty` throws on a missing path, so the staging directory must exist as well as be empty.
  EXPECT_TRUE(stdfs::is_empty(stdfs::path(daemon.temp.path()) / "velmor-staging" / kHost));
}

// The immutable attribute on a directory while this lives: nothing in it can be removed, not even
// by root.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(const stdfs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    // Setting flags replaces the whole set, so the present ones are read first and kept. On any
    // failure `set_` stays false and the destructor leaves the flags alone.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableDirectory() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would clear the flag early and close the same descriptor twice.
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST(DaemonChildren, UnremovableStagingLeftoverIsLoggedAndStagingGoesOn) {
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  const auto staging = stdfs::path(daemon.temp.path()) / "velmor-staging" / kHost;
  const auto stuck = staging / "velmor-plugin-git-Stuck1";
  stdfs::create_directories(stuck / "locked");
  write_file((stuck / "locked" / "f").string(), "x");
  // A removable leftover next to the stuck one: it must go even though the other cannot.
  stdfs::create_directories(staging / "velmor-npm-Gone12");
  write_file((staging / "velmor-npm-Gone12" / "f").string(), "x");
  // Declared after `daemon` and before `running`, so on every exit the daemon stops first, then
  // the flag is cleared, and only then does the temporary directory's owner go.
  ImmutableDirectory locked(stuck / "locked");
  if (!locked.set()) GTEST_SKIP() << "this file system or user cannot make a directory immutable";

  const auto ready = daemon.temp / "ready";
  const auto log = daemon.temp / "daemon.log";
  // With a log file the result's `err` lacks the daemon's log, so failure messages read the file.
  RunningDaemon running(daemon, platform,
                        {"--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0",
                         "--capability-mgmt-token", kToken},
                        {}, log);
  ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); })) << read_file(log);
  // Staging beside the leftover.
  const auto archive = daemon.temp / "skill.zip";
  write_file(archive, build_archive(
                          ArchiveFormat::zip,
                          {{.path = "helper/SKILL.md",
                            .content = "---\nname: helper\ndescription: A helper\n---\n# Use\n"}}));
  const auto [status, body] =
      post(management_port(ready), "/capability-manager/skills/inspect",
           {{"source", {{"kind", "local_archive"}, {"location", archive}}}});
  EXPECT_EQ(status, 200) << body;
  // Stopping first means the log is complete when it is searched below.
  EXPECT_EQ(running.stop().exit_code, 0) << read_file(log);

  EXPECT_TRUE(stdfs::exists(stuck / "locked" / "f"));
  EXPECT_FALSE(stdfs::exists(staging / "velmor-npm-Gone12"));
  const auto logged = read_file(log);
  const auto warning = logged.find("staging leftover could not be removed");
  ASSERT_NE(warning, std::string::npos) << logged;
  // Cuts out the one log line from the warning on, so path and reason must both belong to it: a
  // warning at 120 with the newline at 200 gives 80 characters.
  const auto line = logged.substr(warning, logged.find('\n', warning) - warning);
  EXPECT_NE(line.find(stuck.string()), std::string::npos) << line;
  EXPECT_NE(line.find("Operation not permitted"), std::string::npos) << line;
}

}  // namespace
}  // namespace velmor::test
