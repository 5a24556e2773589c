// Claude Code discovery, catalogue entry, model list and the per-Run capability files.

#include "engines/claude_cli.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "engines/child_process.hpp"
#include "engines/native_cli.hpp"
#include "plugins/plugin_manifest.hpp"
#include "support/daemon_stop.hpp"
#include "support/fs.hpp"
#include "support/process_async.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::fs::Fd;
using support::process::KillOnDrop;
using support::process::Stdio;

namespace {

// Help text kept per stream; the flags are near the top of any real help text.
constexpr std::size_t HELP_CAPTURE_LIMIT = 1'048'576;

// Deeper skill views are refused rather than walked.
constexpr int MAX_TREE_DEPTH = 64;

// Common base of both probes. The Explicit policy gives the child the adapter's own variables and
// none of the daemon's, so the adapter's path and environment must be filled in first. Standard
// output and error are left for the caller to set.
support::process::Command probe_command(const ClaudeCliAdapter& adapter, const char* flag) {
  auto command = child_command(adapter.executable, ChildEnvironment::Explicit{adapter.environment});
  // A group of its own, so that a probe that does not finish in time is killed with whatever
  // it started.
  command.arg(flag)
      .stdin_mode(Stdio::null)
      .new_process_group()
      .kill_on_drop(KillOnDrop::group);
  return command;
}

asio::awaitable<void> timer_wait(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // as_tuple hands the timer's error back as a value, so a cancelled wait does not throw because
  // of it.
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waiting);
}

// Whether "--version" exits with status 0 within the limit.
asio::awaitable<bool> probe_availability(const ClaudeCliAdapter& adapter,
                                         std::chrono::milliseconds limit) {
  auto command = probe_command(adapter, "--version");
  // Only the exit status matters, and with no pipe to fill, the probe cannot stall on its own
  // output.
  command.stdout_mode(Stdio::null).stderr_mode(Stdio::null);
  auto child = command.spawn();
  if (!child) co_return false;
  auto waiting = support::process::wait_for_exit_within(*child, limit);
  if (!co_await std::move(waiting)) co_return false;  // dropping the child kills its group
  // Reached only once the exit has been reported, so this collects the status without holding up
  // the executor's thread.
  co_return child->wait().success();
}

// Reads until end of file or an error. Past the limit it goes on reading and discards the bytes,
// because a child facing a full pipe would block and never exit.
asio::awaitable<void> capture(asio::posix::stream_descriptor& stream, std::string& out) {
  std::array<char, 8192> buffer{};
  while (true) {
    auto reading = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    // With 1,048,000 bytes kept and 8,192 read, 576 more are taken. The inner min stops the
    // unsigned subtraction from wrapping should out ever be over the limit.
    const auto keep = std::min(n, HELP_CAPTURE_LIMIT - std::min(out.size(), HELP_CAPTURE_LIMIT));
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost.
    out.append(buffer.data(), keep);
    if (ec) co_return;
  }
}

// Sets the two feature flags from the "--help" text when it exits with status 0 in time.
asio::awaitable<void> probe_features(ClaudeCliAdapter& adapter, std::chrono::milliseconds limit) {
  auto command = probe_command(adapter, "--help");
  command.stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
  auto child = command.spawn();
  if (!child) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto out_stream = support::process::pipe_stream(executor, child->take_stdout());
  auto err_stream = support::process::pipe_stream(executor, child->take_stderr());
  std::string out;
  std::string err;
  auto run = [&]() -> asio::awaitable<void> {
    // Both pipes are drained at the same time. Reading one to its end first could leave the child
    // blocked on the other, and neither would finish.
    auto both = capture(out_stream, out) && capture(err_stream, err);
    co_await std::move(both);
    auto exiting = support::process::wait_for_exit(*child);
    co_await std::move(exiting);
  };
  // The first side to finish cancels the other. The lambda and the streams it refers to live in
  // this coroutine's frame, which stays suspended until the race is over.
  auto race = run() || timer_wait(limit);
  const auto outcome = co_await std::move(race);
  // Index 0 means the output ended and the child exited in time. On a timeout the flags keep their
  // values and leaving the scope drops the child, which kills its group.
  if (outcome.index() != 0) co_return;
  if (!child->wait().success()) co_return;
  // A flag counts as offered when its text appears in either stream, so help printed to standard
  // error works as well.
  const auto offers = [&](std::string_view flag) {
    return out.find(flag) != std::string::npos || err.find(flag) != std::string::npos;
  };
  adapter.supports_json_schema = offers("--json-schema");
  adapter.supports_partial_messages = offers("--include-partial-messages");
}

// ---- the skill view copy ----

support::Status copy_tree_at(int source_dir, const stdfs::path& source_path,
                             const stdfs::path& destination, int depth);

// Copies one regular file by descriptor. The source and target paths differ in role: source is
// used only in error texts, while target is really opened. A failure midway leaves a partial
// target behind.
support::Status copy_file_at(int source_dir, const std::string& name, const stdfs::path& source,
                             const stdfs::path& target) {
  // The entry may have changed since the caller inspected it: O_NOFOLLOW makes a link fail to
  // open, and O_NONBLOCK keeps a FIFO without a writer from blocking the daemon.
  Fd in(::openat(source_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return support::fail(support::system_error("open " + source.string(), errno));
  struct stat st{};
  // Inspects the open descriptor rather than the name, so type and mode belong to the very file
  // that is read below.
  if (::fstat(in.get(), &st) != 0) {
    return support::fail(support::system_error("inspect " + source.string(), errno));
  }
  if (!S_ISREG(st.st_mode)) return {};  // replaced meanwhile by something that is not a file
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755 becomes
  // 0755.
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL refuses a target that already exists, so nothing is overwritten. A read-only mode such
  // as 0400 binds later opens only; this descriptor can still write.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return support::fail(support::system_error("create " + target.string(), errno));
  std::array<char, 65536> buffer{};
  while (true) {
    // Checked before each chunk of up to 64 KiB, so a single large file cannot delay the stop
    // either.
    if (auto going = support::check_daemon_stop(); !going) return going;
    const auto n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::system_error("read " + source.string(), errno));
    }
    if (n == 0) break;
    const std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    if (const int code = support::fs::write_all(out.get(), data); code != 0) {
      return support::fail(support::system_error("write " + target.string(), code));
    }
  }
  // The umask may have narrowed the mode given at creation.
  if (::fchmod(out.get(), mode) != 0) {
    return support::fail(support::system_error("set mode of " + target.string(), errno));
  }
  return {};
}

// Walks one directory and calls itself for each subdirectory. Entries are reached through
// source_dir, and source_path serves only error texts. Links, sockets and other special entries
// match neither branch below and are left out without an error. The destination must exist
// already, and what was copied before a failure stays there.
support::Status copy_tree_at(int source_dir, const stdfs::path& source_path,
                             const stdfs::path& destination, int depth) {
  // The top directory is depth 0, so depth 64 is still copied and 65 is refused. Each level keeps
  // two descriptors open while its children are copied, so this also limits how many are in use.
  if (depth > MAX_TREE_DEPTH) {
    return support::fail("skill view is deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, while source_dir
  // belongs to the caller and is needed for the openat calls below. A duplicate shares the read
  // offset with its original, hence the rewind.
  const int listing_fd = ::dup(source_dir);
  if (listing_fd < 0) return support::fail(support::system_error("list " + source_path.string(), errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return support::fail(support::system_error("list " + source_path.string(), errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  ::rewinddir(listing);
  while (true) {
    // A large view must not hold up the daemon's stop.
    if (auto going = support::check_daemon_stop(); !going) return going;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return support::fail(support::system_error("list " + source_path.string(), errno));
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto source = source_path / name;
    const auto target = destination / name;
    struct stat st{};
    // Examines a link itself, not what it points to, so a link to a directory is never taken for a
    // directory.
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return support::fail(support::system_error("inspect " + source.string(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      // The source directory's mode is not carried over: a copy with mode 0500 would refuse the
      // files about to be created in it.
      stdfs::create_directories(target, ec);
      if (ec) return support::fail(support::system_error("create " + target.string(), ec.value()));
      // If the directory was exchanged for a link since it was inspected, this open fails instead
      // of leading the walk elsewhere.
      Fd child(::openat(source_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return support::fail(support::system_error("open " + source.string(), errno));
      if (auto copied = copy_tree_at(child.get(), source, target, depth + 1); !copied) {
        return copied;
      }
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_at(source_dir, name, source, target); !copied) return copied;
    }
  }
}

// The projection's server entry as `claude` reads it.
json claude_server_entry(json entry) {
  if (entry.is_object()) {
    // The presence of "url" alone decides, and a "type" already there is overwritten: an entry
    // with "command" and "cwd" becomes "stdio" and loses "cwd". Entries that are not objects pass
    // unchanged.
    const bool remote = entry.contains("url");
    entry["type"] = remote ? "http" : "stdio";
    entry.erase("cwd");
  }
  return entry;
}

// Reads each directory's manifest and stops at the first one that is unreadable, malformed or
// nameless, or that repeats a name.
support::Status check_plugin_names(const std::vector<std::string>& directories) {
  std::set<std::string> names;
  for (const auto& directory : directories) {
    const auto manifest = stdfs::path(directory) / ".claude-plugin" / "plugin.json";
    auto text = plugins::read_manifest_file(manifest);
    if (!text) return support::fail(std::move(text.error()));
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // tests.
    const json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return support::fail("Plugin manifest is not valid JSON");
    const auto name = value.is_object() ? value.find("name") : value.end();
    // The object test comes first, so the iterator is never dereferenced for an array or a scalar.
    if (!value.is_object() || name == value.end() || !name->is_string()) {
      return support::fail("Plugin name is missing");
    }
    // insert reports false for a name already present, so two plugins both called "tools" are
    // refused, as is one directory listed twice.
    if (!names.insert(name->get<std::string>()).second) {
      return support::fail("Plugin namespaces conflict");
    }
  }
  return {};
}

// Names, never values: a server's entry may hold secrets.
std::string quoted_name(std::string_view name) { return "\"" + support::utf8::lossy(name) + "\""; }

// Where the projection's servers hold text that cannot be written as JSON (text that is not
// UTF-8): the first such server and member, by name only.
std::string unwritable_server(const json& servers) {
  // dump throws on text that is not UTF-8, so a trial run finds it at any depth of the value.
  const auto writable = [](const json& value) {
    try {
      (void)value.dump();
      return true;
    } catch (const json::exception&) {
      return false;
    }
  };
  for (const auto& [name, entry] : servers.items()) {
    if (!support::utf8::is_valid(name))
      return "MCP server " + quoted_name(name) + ": name is not UTF-8";
    if (writable(entry)) continue;
    if (entry.is_object()) {
      for (const auto& [member, value] : entry.items()) {
        if (!support::utf8::is_valid(member) || !writable(value)) {
          return "MCP server " + quoted_name(name) + ": member " + quoted_name(member) +
                 " holds text that is not UTF-8";
        }
      }
    }
    // Reached when the entry is not an object, so there is no member to name.
    return "MCP server " + quoted_name(name) + " holds text that is not UTF-8";
  }
  return "MCP configuration holds text that is not UTF-8";
}

// Mode 0600 applies from creation, so the content is at no moment readable by other users. O_EXCL
// makes an existing file or link an error, so a scratch directory takes this file only once.
support::Status write_private_new_file(const stdfs::path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return support::fail(support::system_error("create " + path.string(), errno));
  if (const int code = support::fs::write_all(fd.get(), content); code != 0) {
    return support::fail(support::system_error("write " + path.string(), code));
  }
  return {};
}

}  // namespace

asio::awaitable<std::optional<ClaudeCliAdapter>> ClaudeCliAdapter::discover(
    std::chrono::milliseconds probe_limit) {
  auto resolving = resolve_command("claude");
  auto found = co_await std::move(resolving);
  if (!found) co_return std::nullopt;
  ClaudeCliAdapter adapter;
  // Path and environment are set before probing because both probes start the program with them.
  adapter.executable = std::move(found->path);
  adapter.environment = std::move(found->environment);
  auto probing = probe_availability(adapter, probe_limit);
  // Only this probe can reject the installation. The feature probe reports no failure; when it
  // learns nothing, the adapter is still returned with its flags unchanged.
  if (!co_await std::move(probing)) co_return std::nullopt;
  auto features = probe_features(adapter, probe_limit);
  co_await std::move(features);
  co_return adapter;
}

json ClaudeCliAdapter::catalog_entry() const {
  json entry = {
      {"engine_protocol", "claude"},
      {"display_name", "Claude Code"},
      {"default", false},
      {"agent_capabilities", {{"skills", true}, {"mcp_tools", true}, {"plugins", true}}},
      {"trace",
       {{"level", "structured"}, {"span_kinds", {"engine"}}, {"detail_kinds", json::array()}}},
  };
  // Optional keys are left out entirely, not set to false, when the program lacks the feature.
  // With partial messages but no schema support, the entry has "live_text" whose
  // "structured_results" is false.
  if (supports_json_schema) {
    entry["structured_results"] = {{"max_enabled", 8}};
    entry["artifact_outputs"] = true;
  }
  if (supports_partial_messages) {
    entry["live_text"] = {{"structured_results", supports_json_schema}};
  }
  return entry;
}

json native_model_entry(std::string_view id, std::string_view label) {
  return {{"id", id}, {"label", label}};
}

// The list is fixed in this table; no process is started and the installed program is not asked.
std::vector<json> ClaudeCliAdapter::discover_models() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModels = {{
      {"sonnet", "Sonnet 5"},
      {"fable", "Fable 5"},
      {"opus", "Opus 5"},
      {"haiku", "Haiku 4.5"},
  }};
  std::vector<json> models;
  for (const auto& [id, label] : kModels) models.push_back(native_model_entry(id, label));
  return models;
}

// Opens only the top directory by path; everything below is reached from that descriptor. The
// destination itself is not created here, so the caller has to do that first.
support::Status copy_projection_tree(const stdfs::path& source, const stdfs::path& destination) {
  auto directory = support::fs::open_directory(source);
  if (!directory) return support::fail(std::move(directory.error()));
  return copy_tree_at(directory->get(), source, destination, 0);
}

// Prepares skills, then plugins, then servers, and returns at the first failure; files already
// written to scratch stay there. A null projection gives empty capabilities.
support::Result<ClaudeRunCapabilities> prepare_run_capabilities(
    const stdfs::path& scratch, const runs::CapabilityProjection* projection) {
  ClaudeRunCapabilities capabilities;
  if (projection == nullptr) return capabilities;

  if (projection->skill_view) {
    const auto root = scratch / "claude-skills";
    const auto skills = root / ".claude" / "skills";
    std::error_code ec;
    stdfs::create_directories(skills, ec);
    if (ec) {
      return support::fail(support::system_error("create " + skills.string(), ec.value())
                               .context("copy skill view"));
    }
    if (auto copied = copy_projection_tree(*projection->skill_view, skills); !copied) {
      return support::fail(std::move(copied.error()).context("copy skill view"));
    }
    // The root is reported, not the skills directory: it is passed with --add-dir, and the skills
    // lie in .claude/skills beneath it.
    capabilities.skills_root = root;
  }

  if (auto checked = check_plugin_names(projection->plugin_directories); !checked) {
    return support::fail(std::move(checked.error()).context("check plugin directories"));
  }

  // A JSON null is refused here, while an empty object is valid and means that no configuration
  // file is written and no path is set.
  if (!projection->mcp_servers.is_object()) return support::fail("MCP configuration is invalid");
  if (projection->mcp_servers.empty()) return capabilities;
  json servers = json::object();
  for (const auto& [name, entry] : projection->mcp_servers.items()) {
    servers[name] = claude_server_entry(entry);
  }
  const json config = {{"mcpServers", std::move(servers)}};
  std::string text;
  try {
    text = config.dump();
  } catch (const json::exception&) {
    // The search uses the projection's own servers, since the rewritten ones were moved into
    // config.
    return support::fail(support::Error(unwritable_server(projection->mcp_servers))
                             .context("MCP configuration is invalid"));
  }
  const auto path = scratch / "claude-mcp.json";
  if (auto written = write_private_new_file(path, text); !written) {
    return support::fail(std::move(written.error()).context("write MCP configuration"));
  }
  capabilities.mcp_config_path = path;
  return capabilities;
}

// Without an envelope there are no instructions at all, so the fixed text never appears alone.
std::optional<std::string> structured_result_instructions(
    const std::vector<EnabledStructuredResult>& results) {
  auto envelope = structured_result_envelope_instructions(results);
  if (!envelope) return std::nullopt;
  return std::string(CLAUDE_STRUCTURED_RESULT_TEXT) + "\n\n" + *envelope;
}

// Builds the arguments without the program name. Each flag and its value are separate elements, so
// paths and prompts with spaces need no quoting.
std::vector<std::string> claude_arguments(const ClaudeCommandLine& line) {
  std::vector<std::string> args = {"-p",           "--permission-mode", "auto", "--output-format",
                                   "stream-json",  "--verbose",         "--append-system-prompt",
                                   line.system_prompt};
  if (line.partial_messages) args.emplace_back("--include-partial-messages");
  if (line.model) {
    args.emplace_back("--model");
    args.push_back(*line.model);
  }
  // The pair holds the flag itself and then its value, so the caller chooses which session option
  // is used.
  if (line.session) {
    args.push_back(line.session->first);
    args.push_back(line.session->second);
  }
  if (line.input_directory) {
    args.emplace_back("--add-dir");
    args.push_back(line.input_directory->string());
  }
  // --add-dir may appear twice, once for the input directory and once for the skills.
  if (line.skills_root) {
    args.emplace_back("--add-dir");
    args.push_back(line.skills_root->string());
  }
  if (line.schema) {
    args.emplace_back("--json-schema");
    args.push_back(*line.schema);
  }
  // The flag is repeated for each directory: two plugins add four arguments, in the order given.
  for (const auto& directory : line.plugin_directories) {
    args.emplace_back("--plugin-dir");
    args.push_back(directory);
  }
  if (line.mcp_config) {
    args.emplace_back("--mcp-config");
    args.push_back(line.mcp_config->string());
  }
  return args;
}

}  // namespace velmor::engines
