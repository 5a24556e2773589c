#include "engines/native_cli.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<EnvVar>;

const std::string M(LOGIN_SHELL_MARKER);

std::string nul_joined(std::initializer_list<std::string_view> entries) {
  std::string out;
  for (auto entry : entries) {
    out += entry;
    out += '\0';
  }
  return out;
}

TEST(ParseLoginShellEnvironment, Table) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<Env> expected;
  };
  const Case cases[] = {
      {"greeting before the first marker, bytes after the second",
       "Welcome back!\n" + M + nul_joined({"HOME=/home/u", "PATH=/opt/bin:/usr/bin"}) + M +
           "logout\n",
       Env{{"HOME", "/home/u"}, {"PATH", "/opt/bin:/usr/bin"}}},
      {"entries without '=' are skipped, values keep further '='",
       M + nul_joined({"NOEQUALS", "OPTS=a=b=c", "", "EMPTY="}) + M,
       Env{{"OPTS", "a=b=c"}, {"EMPTY", ""}}},
      {"VELMOR_ names are dropped, case-sensitively",
       M + nul_joined({"VELMOR_HOST_BEARER=secret", "velmor_lower=kept", "A=1"}) + M,
       Env{{"velmor_lower", "kept"}, {"A", "1"}}},
      {"bytes that are not UTF-8 stay as they are", M + nul_joined({"N\xff=v\xfe"}) + M,
       Env{{"N\xff", "v\xfe"}}},
      {"nothing between the markers is an empty result", M + M, Env{}},
      {"a third marker ends nothing: the second one closes", M + "A=1" + '\0' + M + "B=2" + M,
       Env{{"A", "1"}}},
      {"missing second marker", "hello " + M + nul_joined({"A=1"}), std::nullopt},
      {"no marker at all", std::string(100, 'x'), std::nullopt},
      {"shorter than the marker", M.substr(0, 33), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_login_shell_environment(c.output), c.expected) << c.what;
  }
}

// ---- real programs ----

void write_executable(const std::string& path, const std::string& content) {
  test::write_file(path, content);
  ::chmod(path.c_str(), 0755);
}

// A HOME with login profiles, and a tool that only the profiles put on PATH.
struct LoginHome {
  test::TempDir dir;
  std::string home = dir / "home";
  std::string tools = dir / "home/tools";

  LoginHome() {
    stdfs::create_directories(tools);
    write_executable(tools + "/velmor-probe-tool", "#!/bin/sh\nexit 0\n");
  }
  void profile(const std::string& file, const std::string& content) const {
    test::write_file(home + "/" + file, content);
  }
  // What the daemon would pass: a PATH without the tool, this HOME and `shell`.
  Env inherited(const std::string& shell) const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home},
            {"SHELL", shell},
            {"VELMOR_HOST_BEARER", "must-not-reach-the-shell"}};
  }
};

std::optional<Env> login_environment(const Env& inherited) {
  support::Runtime runtime(2);
  return runtime.block_on(resolve_login_shell_environment(inherited));
}

std::string value_of(const Env& env, const std::string& name) {
  for (const auto& var : env) {
    if (var.name == name) return var.value;
  }
  return "<unset>";
}

TEST(LoginShellEnvironment, RealShellsGiveThePathOfTheirLoginProfile) {
  struct Case {
    const char* shell;
    const char* profile;
  };
  const Case cases[] = {
      {"bash", ".bash_profile"}, {"dash", ".profile"}, {"zsh", ".zprofile"}, {"ksh", ".profile"}};
  for (const auto& c : cases) {
    const std::string shell = std::string("/usr/bin/") + c.shell;
    if (!stdfs::exists(shell)) {
      ADD_FAILURE() << shell << " is missing: scripts/setup installs it";
      continue;
    }
    LoginHome home;
    // A greeting on standard output, as start-up files like to print.
    home.profile(c.profile, "echo 'Good day'\nPATH=\"" + home.tools + ":$PATH\"\nexport PATH\n");
    auto env = login_environment(home.inherited(shell));
    ASSERT_TRUE(env) << c.shell;
    EXPECT_EQ(value_of(*env, "HOME"), home.home) << c.shell;
    EXPECT_EQ(value_of(*env, "VELMOR_HOST_BEARER"), "<unset>") << c.shell;
    EXPECT_EQ(find_command("velmor-probe-tool", *env),
              stdfs::canonical(home.tools + "/velmor-probe-tool"))
        << c.shell;
  }
}

// A daemon started from a terminal: interactive shells look for the terminal and, in a
// process group that is not its foreground group, stop themselves waiting for it.
TEST(LoginShellEnvironment, ADaemonWithATerminalStillGetsTheEnvironment) {
  for (const char* shell : {"bash", "zsh"}) {
    LoginHome home;
    home.profile(std::string(".") + (std::string(shell) == "bash" ? "bash_profile" : "zprofile"),
                 "PATH=\"" + home.tools + ":$PATH\"\nexport PATH\n");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const auto inherited = home.inherited(std::string("/usr/bin/") + shell);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A session leader opening a terminal makes it its controlling terminal, with its own
      // group in the foreground.
      ::setsid();
      if (::open(terminal.c_str(), O_RDWR) < 0) ::_exit(2);
      auto env = login_environment(inherited);
      ::_exit(env && find_command("velmor-probe-tool", *env) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << " status " << status;
  }
}

TEST(LoginShellEnvironment, RefusedShellsAndFailedRuns) {
  LoginHome home;
  const std::string bin = home.dir / "bin";
  stdfs::create_directories(bin);
  // Working shells under names that are not accepted: the name alone refuses them.
  for (const char* name : {"fish", "tcsh", "bash5"}) {
    stdfs::create_symlink("/usr/bin/dash", bin + "/" + name);
  }
  // Stand-ins for a login shell: each checks its command line, runs the script and then ends
  // its own way. Each is named bash, so only its behaviour decides.
  const auto fake = [&](const std::string& dir, const std::string& ending) {
    stdfs::create_directories(bin + "/" + dir);
    const std::string path = bin + "/" + dir + "/bash";
    write_executable(path,
                     "#!/bin/dash\n[ \"$1\" = -ilc ] || exit 3\n"
                     "[ -z \"$VELMOR_HOST_BEARER\" ] || exit 4\n"
                     "eval \"$2\"\n" +
                         ending + "\n");
    return path;
  };
  const std::string ok = fake("ok", "exit 0");
  const std::string exits_one = fake("one", "exit 1");
  const std::string killed = fake("killed", "kill -9 $$");

  EXPECT_TRUE(login_environment(home.inherited(ok))) << "the stand-in itself works";
  struct Case {
    const char* what;
    Env inherited;
  };
  const Case cases[] = {
      {"fish", home.inherited(bin + "/fish")},
      {"tcsh", home.inherited(bin + "/tcsh")},
      {"a near name", home.inherited(bin + "/bash5")},
      {"a path without a last component", home.inherited(bin + "/ok/")},
      {"a shell that does not exist", home.inherited(bin + "/none/bash")},
      {"no SHELL", Env{{"PATH", "/usr/bin:/bin"}, {"HOME", home.home}}},
      {"exit code 1 after both markers", home.inherited(exits_one)},
      {"killed by a signal after both markers", home.inherited(killed)},
  };
  for (const auto& c : cases) EXPECT_FALSE(login_environment(c.inherited)) << c.what;

  // Only the first SHELL counts.
  Env two_shells = home.inherited(bin + "/fish");
  two_shells.push_back({"SHELL", ok});
  EXPECT_FALSE(login_environment(two_shells));
}

TEST(LoginShellEnvironment, OutputAtTheBoundIsReadAndOneByteMoreIsRefused) {
  LoginHome home;
  // dash prints the padding file before the markers; the environment it prints does not depend
  // on the padding, so its size is learnt from a first run without padding.
  home.profile(".profile", "cat \"$HOME/padding\"\n");
  test::write_file(home.home + "/padding", "");
  const auto inherited = home.inherited("/usr/bin/dash");
  auto env = login_environment(inherited);
  ASSERT_TRUE(env);
  std::size_t base = 2 * LOGIN_SHELL_MARKER.size();
  for (const auto& var : *env) base += var.name.size() + var.value.size() + 2;
  ASSERT_LT(base, LOGIN_SHELL_OUTPUT_LIMIT);

  test::write_file(home.home + "/padding", std::string(LOGIN_SHELL_OUTPUT_LIMIT - base, 'x'));
  EXPECT_EQ(login_environment(inherited), env) << "exactly at the bound";
  test::write_file(home.home + "/padding", std::string(LOGIN_SHELL_OUTPUT_LIMIT - base + 1, 'x'));
  EXPECT_FALSE(login_environment(inherited)) << "one byte past the bound";
}

// Live (not zombie) processes whose process group is `group`.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the parenthesised command: state, ppid, pgrp.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

TEST(LoginShellEnvironment, SlowStartUpEndsAtTheLimitWithNothingLeft) {
  struct Case {
    const char* what;
    std::string profile;
  };
  // The second profile ends at once but leaves a child that holds standard output open. Each
  // sleeps longer than a test waits for anything: only the limit ends the shell in time.
  const std::string sleep = "sleep " + std::to_string(test::kBeyondHangLimit.count());
  const Case cases[] = {{"a profile that sleeps", sleep + "\n"},
                        {"a background child keeping the output", sleep + " &\n"}};
  for (const auto& c : cases) {
    LoginHome home;
    home.profile(".profile", "echo $$ > \"$HOME/shell.pid\"\n" + c.profile);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(login_environment(home.inherited("/usr/bin/dash"))) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kHangLimit) << c.what;
    const pid_t shell = std::stoi(test::read_file(home.home + "/shell.pid"));
    EXPECT_TRUE(test::eventually([&] { return live_members(shell).empty(); })) << c.what;
  }
}

// ---- lookup ----

TEST(FindCommand, Table) {
  test::TempDir dir;
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  stdfs::create_directories(first);
  stdfs::create_directories(second);
  write_executable(second + "/tool", "#!/bin/sh\n");
  test::write_file(first + "/plain", "not executable");
  stdfs::create_symlink(second + "/tool", first + "/linked");
  const auto tool = stdfs::canonical(second + "/tool");

  struct Case {
    const char* what;
    const char* name;
    Env env;
    std::optional<stdfs::path> expected;
  };
  const Case cases[] = {
      {"on a later PATH entry", "tool", {{"PATH", first + ":" + second}}, tool},
      {"through a link: the link's final target", "linked", {{"PATH", first}}, tool},
      {"a file that may not be executed", "plain", {{"PATH", first}}, std::nullopt},
      {"no PATH", "tool", {{"HOME", dir.path()}}, std::nullopt},
      {"only the first PATH is searched",
       "tool",
       {{"PATH", first}, {"PATH", second}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name, c.env), c.expected) << c.what;
  EXPECT_EQ(find_command(second + "/tool", {{"PATH", "/nowhere"}}), tool)
      << "a name with a separator is taken as a path";
}

TEST(ResolveCommand, DaemonPathFirstThenTheLoginShell) {
  LoginHome home;
  // A SHELL that leaves a trace whenever it is started.
  const std::string traced = home.dir / "traced/bash";
  stdfs::create_directories(home.dir / "traced");
  write_executable(traced, "#!/bin/dash\ntouch \"$HOME/shell-ran\"\nexec /usr/bin/dash \"$@\"\n");
  home.profile(".profile", "PATH=\"" + home.tools + ":$PATH\"\nexport PATH\n");
  const auto tool = stdfs::canonical(home.tools + "/velmor-probe-tool");

  const auto resolve = [](const Env& daemon, const std::string& name) {
    test::ScopedEnvironment scoped(daemon);
    support::Runtime runtime(2);
    return runtime.block_on(resolve_command(name));
  };

  {
    // On the daemon's own PATH: the daemon's environment less VELMOR_ names; no shell.
    const Env daemon = {{"PATH", home.tools + ":/usr/bin:/bin"},
                        {"VELMOR_SERVER_URL", "https://platform.invalid"},
                        {"HOME", home.home},
                        {"SHELL", traced}};
    auto found = resolve(daemon, "velmor-probe-tool");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, tool);
    EXPECT_EQ(found->environment, (Env{daemon[0], daemon[2], daemon[3]}));
    EXPECT_FALSE(stdfs::exists(home.home + "/shell-ran"));
  }
  {
    // Only on the login shell's PATH: found with the shell's environment.
    auto found = resolve(home.inherited(traced), "velmor-probe-tool");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, tool);
    EXPECT_EQ(value_of(found->environment, "PATH").rfind(home.tools + ":", 0), 0u);
    EXPECT_EQ(value_of(found->environment, "VELMOR_HOST_BEARER"), "<unset>");
    EXPECT_TRUE(stdfs::exists(home.home + "/shell-ran"));
  }
  EXPECT_FALSE(resolve(home.inherited(traced), "velmor-no-such-tool")) << "nowhere";
  stdfs::create_symlink("/usr/bin/dash", home.dir / "fish");
  EXPECT_FALSE(resolve(home.inherited(home.dir / "fish"), "velmor-probe-tool")) << "fish";
}

}  // namespace
}  // namespace velmor::engines
