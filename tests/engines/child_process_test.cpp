/*
 * Tests which environment variables a child receives under each policy, how a failed start is
 * worded, and how the uv executable is found. The environment is checked from the child's side:
 * child_environment runs the built command as env and parses what it prints. ScopedEnvironment
 * sets the variables of the test process for the length of a block, so commands must be built, and
 * lookups made, while it is alive. The uv lookup also depends on files, which the test creates in
 * a fixed order beside its own binary and in a temporary directory.
 */
#include "engines/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gtest/gtest.h"
#include "support/process.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using support::Uuid;
using support::process::Stdio;
using Env = std::vector<EnvVar>;
using test::ScopedEnvironment;

// The environment a child built by `command` actually receives, in its order.
Env child_environment(support::process::Command command) {
  // With -0, env ends each entry with a NUL byte in place of a newline, so values that contain
  // newlines still parse.
  command.arg("-0").stdout_mode(Stdio::pipe);
  auto child = command.spawn();
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  auto out = child->take_stdout();
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
  // Called only after the output has been read to its end. Waiting first could hang if the child
  // filled the pipe and blocked on writing.
  child->wait();
  Env env;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    const std::string entry = text.substr(start, end - start);
    // The search starts at index 1, so a name may itself begin with "=". Only the first match
    // splits the entry: "A=b=c" gives the name A and the value "b=c".
    const auto eq = entry.find('=', 1);
    env.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
    start = end + 1;
  }
  return env;
}

const Uuid kHost = *Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");

TEST(ChildCommand, EnvironmentPolicies) {
  // What the parent process holds in the policy cases. It mixes names that may pass with near
  // misses in other case, VELMOR_ names and a name that is not valid UTF-8. PATH has to stay
  // first, because the variant without PATH is made by dropping the first element.
  const Env daemon = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/home/someone"},
      {"TMPDIR", "/var/tmp/t"},
      {"LANG", "C.UTF-8"},
      {"Path", "mixed-case"},
      {"path", "lower-case"},
      {"velmor_lower", "not caught by the prefix rule"},
      {"VELMOR_HOST_BEARER", "secret-bearer"},
      {"VELMOR_SERVER_URL", "https://platform.invalid"},
      {"VELMOR_HOST_ID", "11111111-1111-4111-8111-111111111111"},
      {"VELMOR_CREDITS_PUBLIC_CA_FILE", "/etc/ca.pem"},
      {"VELMOR_INTERNAL_UV", "/daemon/uv"},
      {"OTHER", "x"},
      {"NOT\xff"
       "UTF8",
       "1"},
  };
  // Under the explicit policy nothing is inherited. Names with the VELMOR_ prefix are dropped even
  // when listed, the lower-case one is kept because the match is case-sensitive, and of the two
  // values for A the last one wins.
  const Env explicit_list = {{"PATH", "/explicit"},
                             {"VELMOR_CREDITS_PUBLIC_CA_FILE", "/ca"},
                             {"VELMOR_TOKEN", "t"},
                             {"velmor_lower", "kept"},
                             {"A", "1"},
                             {"A", "2"}};
  // PATH here replaces the inherited value. VELMOR_INTERNAL_UV is let through when it is given
  // explicitly, although the daemon's own value is not inherited, while VELMOR_SECRET is dropped.
  const Env connector_extra = {
      {"PATH", "/connector"}, {"VELMOR_INTERNAL_UV", "/uv"}, {"VELMOR_SECRET", "s"}, {"KEY", "v"}};
  const std::string agent_dir = "/var/tmp/t/velmor-pi/" + kHost.to_string();

  struct Case {
    std::string name;
    Env daemon;
    ChildEnvironment policy;
    Env expected;
  };
  Env daemon_without_path(daemon.begin() + 1, daemon.end());
  // Order counts, since the lists are compared as vectors. The worker gets VELMOR_HOST_ID from its
  // policy and not from the daemon, whose value differs, and a missing PATH stays missing with no
  // default put in its place.
  const std::vector<Case> cases = {
      {"worker",
       daemon,
       ChildEnvironment::Worker{kHost},
       {{"PATH", "/usr/bin:/bin"},
        {"HOME", "/home/someone"},
        {"TMPDIR", "/var/tmp/t"},
        {"LANG", "C.UTF-8"},
        {"VELMOR_CREDITS_PUBLIC_CA_FILE", "/etc/ca.pem"},
        {"VELMOR_HOST_ID", kHost.to_string()},
        {"PI_CODING_AGENT_DIR", agent_dir}}},
      {"worker without PATH",
       daemon_without_path,
       ChildEnvironment::Worker{kHost},
       {{"HOME", "/home/someone"},
        {"TMPDIR", "/var/tmp/t"},
        {"LANG", "C.UTF-8"},
        {"VELMOR_CREDITS_PUBLIC_CA_FILE", "/etc/ca.pem"},
        {"VELMOR_HOST_ID", kHost.to_string()},
        {"PI_CODING_AGENT_DIR", agent_dir}}},
      {"explicit",
       daemon,
       ChildEnvironment::Explicit{explicit_list},
       {{"PATH", "/explicit"}, {"velmor_lower", "kept"}, {"A", "2"}}},
      {"explicit empty", daemon, ChildEnvironment::Explicit{}, {}},
      {"connector",
       daemon,
       ChildEnvironment::Connector{connector_extra},
       {{"PATH", "/connector"},
        {"HOME", "/home/someone"},
        {"TMPDIR", "/var/tmp/t"},
        {"LANG", "C.UTF-8"},
        {"VELMOR_INTERNAL_UV", "/uv"},
        {"KEY", "v"}}},
      {"connector without PATH",
       daemon_without_path,
       ChildEnvironment::Connector{},
       {{"HOME", "/home/someone"}, {"TMPDIR", "/var/tmp/t"}, {"LANG", "C.UTF-8"}}},
  };
  for (const auto& c : cases) {
    Env got;
    {
      // The scope closes before the comparison, so the replaced environment covers building and
      // spawning the command and nothing else.
      ScopedEnvironment scoped(c.daemon);
      got = child_environment(child_command("/usr/bin/env", c.policy));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Both matches are exact on bytes and on case. "PATH\xff" is not PATH, yet "VELMOR_\xff" has the
// prefix, because bytes after it play no part. "VELMOR" is shorter than the prefix and does not
// match.
TEST(ChildCommand, NameMatching) {
  const std::array<std::string_view, 2> names = {"PATH", "HOME"};
  EXPECT_TRUE(environment_name_is_one_of("PATH", names));
  EXPECT_FALSE(environment_name_is_one_of("Path", names));
  EXPECT_FALSE(environment_name_is_one_of("PATH\xff", names));
  EXPECT_FALSE(environment_name_is_one_of("", names));
  EXPECT_TRUE(environment_name_starts_with("VELMOR_X", "VELMOR_"));
  EXPECT_TRUE(environment_name_starts_with("VELMOR_\xff", "VELMOR_"));
  EXPECT_FALSE(environment_name_starts_with("velmor_x", "VELMOR_"));
  EXPECT_FALSE(environment_name_starts_with("VELMOR", "VELMOR_"));
}

TEST(ChildCommand, StartErrorTexts) {
  struct Case {
    stdfs::path program;
    std::errc error;
    std::string expected;
  };
  // A missing file and a missing permission have their own wording; other errors carry the
  // system's message. The text names the last path component, or the whole path for "/", which has
  // none. The invalid byte 0xff comes out as EF BF BD, the UTF-8 form of the replacement
  // character.
  const std::vector<Case> cases = {
      {"/opt/tools/node", std::errc::no_such_file_or_directory,
       "无法启动 node：未找到可执行文件。请确认已安装并可通过 Runtime Host 的 PATH 访问。"},
      {"codex", std::errc::permission_denied, "无法启动 codex：没有执行权限。"},
      {"/x/tool", std::errc::is_a_directory,
       "无法启动 tool：" + std::make_error_code(std::errc::is_a_directory).message()},
      {"/", std::errc::permission_denied, "无法启动 /：没有执行权限。"},
      {"/x/bad\xff"
       "name",
       std::errc::permission_denied,
       "无法启动 bad\xef\xbf\xbd"
       "name：没有执行权限。"},
  };
  for (const auto& c : cases) {
    const auto error = command_start_error(c.program, std::make_error_code(c.error));
    EXPECT_EQ(error.message(), c.expected);
    // The message stands alone in the chain, so the system error is not attached to it as a
    // further cause.
    EXPECT_EQ(error.chain().size(), 1u);
  }
  // A real failed start of a missing program names its last component.
  auto child = child_command("/nonexistent/dir/node", ChildEnvironment::Explicit{}).spawn();
  ASSERT_FALSE(child);
  EXPECT_EQ(command_start_error("/nonexistent/dir/node", child.error()).message(),
            "无法启动 node：未找到可执行文件。请确认已安装并可通过 Runtime Host 的 PATH 访问。");
}

TEST(ChildCommand, WorkerAgentDirectoryFollowsTheTemporaryDirectory) {
  ScopedEnvironment scoped(Env{{"TMPDIR", "/some/tmp"}});
  EXPECT_EQ(worker_pi_coding_agent_dir(kHost),
            stdfs::path("/some/tmp/velmor-pi/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b"));
}

// Owns the file for as long as the object lives. The sibling lookup depends on what lies beside
// the binary, so a leftover would change the result of any check that expects no sibling.
class SiblingUv {
 public:
  // Puts a "velmor-uv" beside the test binary for the test's duration.
  explicit SiblingUv(mode_t mode) {
    // Resolving /proc/self/exe gives the directory of the running binary whatever the current
    // directory is.
    path_ = stdfs::read_symlink("/proc/self/exe").parent_path() / "velmor-uv";
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    ::chmod(path_.c_str(), mode);
  }
  ~SiblingUv() { stdfs::remove(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

TEST(ChildCommand, SiblingAndInternalUvLookup) {
  const auto self = stdfs::read_symlink("/proc/self/exe");
  // The test binary is the one executable certain to be in its own directory, so it serves as the
  // positive case.
  EXPECT_EQ(sibling_executable(self.filename().string()), self);
  EXPECT_FALSE(sibling_executable("velmor-no-such-sibling"));

  const test::TempDir dir;
  stdfs::create_directories(dir / "bin");
  const std::string uv = dir / "bin/uv-tool";
  test::write_file(uv, "#!/bin/sh\n");
  ::chmod(uv.c_str(), 0755);
  // The directory with uv-tool comes second, so finding the bare name takes a search past the
  // first PATH entry.
  const std::string path = "/usr/bin:" + (dir / "bin");

  {
    ScopedEnvironment scoped({{"PATH", path}, {"VELMOR_UV_BINARY", uv}});
    EXPECT_EQ(internal_uv_command(), stdfs::path(uv));
  }
  {
    // A setting without a slash is looked up in PATH and comes back as the full path.
    ScopedEnvironment scoped({{"PATH", path}, {"VELMOR_UV_BINARY", "uv-tool"}});
    EXPECT_EQ(internal_uv_command(), stdfs::path(uv));
  }
  {
    ScopedEnvironment scoped(Env{{"PATH", "/usr/bin"}});
    EXPECT_FALSE(internal_uv_command());  // no setting, no sibling
  }
  // Created only now, because the check just above needs the sibling to be absent. It stays until
  // the test ends, so the remaining blocks all run with it in place.
  SiblingUv sibling(0755);
  {
    // Set but empty falls back to the sibling.
    ScopedEnvironment scoped({{"PATH", "/usr/bin"}, {"VELMOR_UV_BINARY", ""}});
    EXPECT_EQ(internal_uv_command(), sibling.path());
  }
  {
    // A bare name that no PATH directory holds gives nothing, sibling or not.
    ScopedEnvironment scoped({{"PATH", "/usr/bin"}, {"VELMOR_UV_BINARY", "uv-tool"}});
    EXPECT_FALSE(internal_uv_command());
  }
  ::chmod(sibling.path().c_str(), 0644);
  {
    ScopedEnvironment scoped(Env{{"PATH", "/usr/bin"}});
    EXPECT_FALSE(internal_uv_command());  // a sibling that is not executable
  }
}

}  // namespace
}  // namespace velmor::engines
