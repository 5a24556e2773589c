#include "engines/native_cli.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <system_error>

#include "engines/child_process.hpp"
#include "support/process_async.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using support::process::KillOnDrop;
using support::process::Stdio;

namespace {

constexpr std::string_view kReservedPrefix = "VELMOR_";

// The first variable named exactly `name`; names are compared as bytes, which for these ASCII
// names is the same as requiring valid UTF-8 first.
const std::string* first_named(const std::vector<EnvVar>& environment, std::string_view name) {
  for (const auto& var : environment) {
    if (var.name == name) return &var.value;
  }
  return nullptr;
}

std::vector<EnvVar> without_reserved_names(std::vector<EnvVar> environment) {
  std::erase_if(environment, [](const EnvVar& var) {
    return environment_name_starts_with(var.name, kReservedPrefix);
  });
  return environment;
}

std::optional<stdfs::path> canonical_path(const stdfs::path& path) {
  std::error_code ec;
  auto out = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The shell's standard output up to EOF; none once it passes the output limit or a read fails.
asio::awaitable<std::optional<std::string>> read_output(asio::posix::stream_descriptor& stream) {
  std::string output;
  std::array<char, 16384> buffer{};
  while (true) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    output.append(buffer.data(), n);
    if (output.size() > LOGIN_SHELL_OUTPUT_LIMIT) co_return std::nullopt;
    if (ec == asio::error::eof) co_return output;
    if (ec) co_return std::nullopt;
  }
}

}  // namespace

std::optional<stdfs::path> find_command(std::string_view name,
                                        const std::vector<EnvVar>& environment) {
  const std::string* path_value = first_named(environment, "PATH");
  if (path_value == nullptr) return std::nullopt;
  std::error_code ec;
  const auto cwd = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  auto found = support::process::find_executable(name, *path_value, cwd);
  if (!found) return std::nullopt;
  return canonical_path(*found);
}

asio::awaitable<std::optional<ResolvedCommand>> resolve_command(std::string name) {
  auto inherited = without_reserved_names(support::process::current_environment());
  if (auto path = find_command(name, inherited)) {
    co_return ResolvedCommand{std::move(*path), std::move(inherited)};
  }
  auto shell = resolve_login_shell_environment(std::move(inherited));
  auto login = co_await std::move(shell);
  if (!login) co_return std::nullopt;
  auto path = find_command(name, *login);
  if (!path) co_return std::nullopt;
  co_return ResolvedCommand{std::move(*path), std::move(*login)};
}

asio::awaitable<std::optional<std::vector<EnvVar>>> resolve_login_shell_environment(
    std::vector<EnvVar> inherited) {
  const std::string* shell_value = first_named(inherited, "SHELL");
  if (shell_value == nullptr) co_return std::nullopt;
  const std::string shell_name = stdfs::path(*shell_value).filename().string();
  if (!environment_name_is_one_of(shell_name, ACCEPTED_LOGIN_SHELLS)) co_return std::nullopt;
  auto shell = canonical_path(*shell_value);
  if (!shell) co_return std::nullopt;

  auto command = child_command(*shell, ChildEnvironment::Explicit{inherited});
  // A session of its own: the shell gets no controlling terminal to take over (an interactive
  // shell in a background group of the daemon's terminal would stop itself), and whatever its
  // start-up files leave running can be killed with it as one group.
  command.arg("-ilc")
      .arg(std::string(LOGIN_SHELL_SCRIPT))
      .stdin_mode(Stdio::null)
      .stdout_mode(Stdio::pipe)
      .stderr_mode(Stdio::null)
      .new_session()
      .kill_on_drop(KillOnDrop::group);
  auto child = command.spawn();
  if (!child) co_return std::nullopt;

  auto executor = co_await asio::this_coro::executor;
  auto stream = support::process::pipe_stream(executor, child->take_stdout());
  // Complete means EOF on standard output and the shell's exit: a background child that keeps
  // the output open holds the run until the limit, and then dies with the group.
  auto run = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto read = read_output(stream);
    auto output = co_await std::move(read);
    if (!output) co_return std::nullopt;
    auto exited = support::process::wait_for_exit(*child);
    co_await std::move(exited);
    co_return output;
  };
  asio::steady_timer timer(executor);
  timer.expires_after(LOGIN_SHELL_TIME_LIMIT);
  auto race = run() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::nullopt;  // dropping the child kills its group
  auto output = std::get<0>(std::move(outcome));
  if (!output) co_return std::nullopt;
  if (!child->wait().success()) co_return std::nullopt;
  co_return parse_login_shell_environment(*output);
}

std::optional<std::vector<EnvVar>> parse_login_shell_environment(std::string_view output) {
  if (output.size() < LOGIN_SHELL_MARKER.size()) return std::nullopt;
  const auto first = output.find(LOGIN_SHELL_MARKER);
  if (first == std::string_view::npos) return std::nullopt;
  const auto begin = first + LOGIN_SHELL_MARKER.size();
  const auto second = output.find(LOGIN_SHELL_MARKER, begin);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(begin, second - begin);
  std::vector<EnvVar> environment;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = piece.substr(0, eq);
    if (environment_name_starts_with(name, kReservedPrefix)) continue;
    environment.push_back({std::string(name), std::string(piece.substr(eq + 1))});
  }
  return environment;
}

}  // namespace velmor::engines
