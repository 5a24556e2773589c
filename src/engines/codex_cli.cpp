/*
 * Finds a usable Codex executable and asks it for its models. discover() resolves the command and
 * hands it to discover_in(), which prepares a private home, puts it in the child's environment and
 * accepts the executable only if its --version output passes supported_codex_version().
 * discover_models() runs the resulting adapter's command and filters the printed JSON through
 * parse_codex_models(), or returns a built-in list when that fails. Both runs read through
 * read_bounded() and race a timer, so output and time are limited alike.
 */
#include "engines/codex_cli.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "engines/child_process.hpp"
#include "support/fs.hpp"
#include "support/process_async.hpp"
#include "support/state_dir.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using support::process::KillOnDrop;
using support::process::Stdio;

namespace {

constexpr std::string_view kVersionPrefix = "codex-cli ";
constexpr std::size_t kMaxModelText = 256;

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97); other bytes must be equal, so the result
// does not depend on the locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A number of a version core: digits without a leading zero.
std::optional<std::uint64_t> version_number(std::string_view text) {
  // A lone 0 passes, while an empty text and 01 do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte that is no digit, so 12a leaves end short of the text. It
  // takes no sign for an unsigned value, and a number too large for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers may not
// have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // The last piece runs to the end of the text. A leading, doubled or trailing dot, as in rc..1,
    // gives an empty piece and fails.
    const auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (piece.empty()) return false;
    bool digits = true;
    for (char c : piece) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits = false;
    }
    // With the rule on, 01 fails while 0 and 0a pass, since a letter or hyphen has already cleared
    // digits.
    if (numeric_rule && digits && piece.size() > 1 && piece[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Build metadata is checked and then forgotten, and of a pre-release only the fact that there was
// one is kept.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool prerelease = false;
  // Tuples compare from the left as numbers, so 1.10.0 is above 1.9.5, which a text comparison
  // would get wrong.
  auto core() const { return std::tuple(major, minor, patch); }
};

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Build metadata is cut first because it may contain hyphens: 1.2.3+a-b is a release, and
  // looking for the dash first would make it a pre-release. From 1.2.3-rc.1+b5 this step leaves
  // 1.2.3-rc.1 and the next one 1.2.3.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true)) return std::nullopt;
    version.prerelease = true;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = version_number(text.substr(0, first));
  const auto minor = version_number(text.substr(first + 1, second - first - 1));
  const auto patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Works on code points, not bytes, because bytes from 0x80 to 0x9F are ordinary parts of longer
// UTF-8 characters. An empty result from next() counts as a control character, so such text is
// refused.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = support::utf8::next(text, pos);
    if (!c) return true;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

// A slug or label text: 1 to 256 bytes without control characters.
bool usable_model_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxModelText && !has_control_character(text);
}

// The Codex child of `adapter` running `arguments`, streams as the caller sets them.
support::process::Command codex_command(const CodexCliAdapter& adapter,
                                        std::initializer_list<std::string_view> arguments) {
  auto command = child_command(adapter.executable, ChildEnvironment::Explicit{adapter.environment});
  for (auto argument : arguments) command.arg(std::string(argument));
  // With no input to read, the child cannot wait for any. The kill on drop covers callers that
  // return early, such as discover_in at its time limit.
  command.stdin_mode(Stdio::null).kill_on_drop(KillOnDrop::process);
  return command;
}

}  // namespace

// CODEX_HOME wins wherever it stands in the list, hence the two passes. Otherwise the first of
// USERPROFILE and HOME in list order decides: HOME=/a gives /a/.codex.
std::optional<stdfs::path> codex_home(const std::vector<EnvVar>& environment) {
  for (const auto& var : environment) {
    if (var.name == "CODEX_HOME") return stdfs::path(var.value);
  }
  for (const auto& var : environment) {
    if (var.name == "USERPROFILE" || var.name == "HOME") return stdfs::path(var.value) / ".codex";
  }
  return std::nullopt;
}

std::vector<EnvVar> private_codex_environment(std::vector<EnvVar> environment,
                                              const stdfs::path& home) {
  // Removes the name in whatever letter case, so that the entry added below is the only one and
  // the child does not pick up the caller's home.
  std::erase_if(environment, [](const EnvVar& var) {
    return ascii_equal_ignoring_case(var.name, "CODEX_HOME");
  });
  environment.push_back({"CODEX_HOME", home.string()});
  return environment;
}

bool supported_codex_version(std::string_view output) {
  if (!support::utf8::is_valid(output)) return false;
  const auto text = support::utf8::trim(output);
  if (text.size() <= kVersionPrefix.size() || !text.starts_with(kVersionPrefix)) return false;
  const auto version = parse_version(text.substr(kVersionPrefix.size()));
  // A pre-release is refused whatever its numbers; core() alone would not tell it from the
  // release.
  if (!version || version->prerelease) return false;
  // The constant must itself be a full three-part version, since the result is dereferenced
  // unchecked below.
  const auto lowest = parse_version(LOWEST_CODEX_VERSION);
  return version->core() >= lowest->core();
}

// A document of the wrong shape gives nothing, while a bad element is only skipped, so one odd
// entry does not cost the others. The order of the input is kept.
std::optional<json> parse_codex_models(std::string_view bytes) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const auto document = json::parse(bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto models = document.find("models");
  if (models == document.end() || !models->is_array()) return std::nullopt;
  json list = json::array();
  for (const auto& element : *models) {
    if (!element.is_object()) continue;
    const auto slug_member = element.find("slug");
    if (slug_member == element.end() || !slug_member->is_string()) continue;
    const auto& slug = slug_member->get_ref<const std::string&>();
    // The slug becomes the id as it stands, so one with space around it is dropped instead of
    // trimmed; the label below is trimmed.
    if (!usable_model_text(slug) || support::utf8::trim(slug) != slug) continue;
    const auto visibility = element.find("visibility");
    // Only this exact string hides a model; a missing member or one of another type leaves it
    // listed.
    if (visibility != element.end() && *visibility == "hide") continue;
    // The first entry with a slug wins. Hidden ones were skipped before this, so they do not block
    // a later visible entry with the same slug.
    const bool seen = std::any_of(list.begin(), list.end(),
                                  [&](const json& entry) { return entry["id"] == slug; });
    if (seen) continue;
    std::string label = slug;
    const auto display = element.find("display_name");
    if (display != element.end() && display->is_string()) {
      // A name of nothing but spaces trims to an empty text, fails usable_model_text and leaves
      // the slug as the label.
      const auto trimmed = support::utf8::trim(display->get_ref<const std::string&>());
      if (usable_model_text(trimmed)) label = std::string(trimmed);
    }
    list.push_back({{"id", slug}, {"label", std::move(label)}});
  }
  // An empty list is not returned as such: discover_models takes the missing value as its sign to
  // try the other stream or the fallback.
  if (list.empty()) return std::nullopt;
  return list;
}

// Must keep the id and label shape that parse_codex_models builds, since discover_models returns
// either list in the same field.
json fallback_models() {
  return json::array({{{"id", "gpt-6-astra"}, {"label", "GPT-6-Astra"}},
                      {{"id", "gpt-5.6-sol"}, {"label", "GPT-5.6-Sol"}},
                      {{"id", "gpt-5.6-terra"}, {"label", "GPT-5.6-Terra"}},
                      {{"id", "gpt-5.6-luna"}, {"label", "GPT-5.6-Luna"}},
                      {{"id", "gpt-5.5"}, {"label", "GPT-5.5"}}});
}

// With a bound of 10 and 10 bytes held, room is 1: an 11th byte gives no value, the end of the
// stream gives the 10 bytes. The stream is held by reference and must outlive the read.
asio::awaitable<std::optional<std::string>> read_bounded(asio::posix::stream_descriptor& stream,
                                                         std::size_t bound) {
  std::string output;
  std::array<char, 16384> buffer{};
  while (true) {
    // Never more than the bound plus one byte: that byte alone tells an over-long stream.
    const std::size_t room = std::min(buffer.size(), bound + 1 - output.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), room),
                                                   asio::as_tuple(asio::use_awaitable));
    // Bytes are added before ec is looked at, so none that came with an error are missed. The
    // output is returned at the end of the stream; another error discards what was read.
    output.append(buffer.data(), n);
    if (output.size() > bound) co_return std::nullopt;
    if (ec == asio::error::eof) co_return output;
    if (ec) co_return std::nullopt;
  }
}

json CodexCliAdapter::catalog_entry() {
  return {{"engine_protocol", "codex"},
          {"display_name", "Codex"},
          {"default", false},
          {"agent_capabilities", {{"plugins", true}, {"skills", true}, {"mcp_tools", true}}},
          {"trace",
           {{"level", "structured"},
            {"span_kinds", json::array({"engine"})},
            {"detail_kinds", json::array()}}},
          {"structured_results", {{"max_enabled", 8}}},
          {"artifact_outputs", true}};
}

asio::awaitable<support::Result<CodexCliAdapter>> CodexCliAdapter::discover() {
  auto resolving = resolve_command("codex");
  auto found = co_await std::move(resolving);
  if (!found) co_return support::fail("no codex on the daemon's PATH or the login shell's");
  auto state = support::runtime_state_directory();
  if (!state) co_return support::fail(std::move(state.error()));
  // discover_in takes the path by reference, and state in this frame keeps it alive until the
  // await is over.
  auto discovering = discover_in(std::move(*found), *state);
  co_return co_await std::move(discovering);
}

asio::awaitable<support::Result<CodexCliAdapter>> CodexCliAdapter::discover_in(
    ResolvedCommand found, const stdfs::path& state_directory, std::chrono::milliseconds limit) {
  const auto home = state_directory / PRIVATE_CODEX_HOME;
  // The home holds Codex's configuration and threads: it must be a real directory of ours that
  // nobody else can write, not whatever a link or another user left there.
  if (auto made = support::fs::create_directories(state_directory); !made) {
    co_return support::fail(std::move(made.error()));
  }
  if (auto owned = support::fs::ensure_private_directory(home, 1); !owned) {
    co_return support::fail(std::move(owned.error()));
  }
  // One name for the home however the state directory is reached (a link, a moved directory
  // linked back): Codex reports its installed copies under the home it is given, receipts record
  // it, and every comparison and backup path starts from it.
  std::error_code unresolved;
  // canonical() fails on a path that does not exist, so the home has to be made first.
  auto canonical_home = stdfs::canonical(home, unresolved);
  if (unresolved) {
    co_return support::fail(support::system_error("resolve " + home.string(), unresolved.value()));
  }

  // found is moved from here, so the later steps and messages use the adapter's path and
  // environment.
  CodexCliAdapter adapter{std::move(found.path),
                          private_codex_environment(std::move(found.environment), canonical_home)};
  const auto probe_failed = [&](std::string what) {
    return support::fail(adapter.executable.string() + " --version " + what);
  };
  auto command = codex_command(adapter, {"--version"});
  // stderr is not read here, so it is discarded instead of going to a pipe that could fill and
  // block the child.
  command.stdout_mode(Stdio::pipe).stderr_mode(Stdio::null);
  auto child = command.spawn();
  if (!child) {
    co_return support::fail(support::process::spawn_error(adapter.executable, child.error()));
  }
  auto stream = support::process::pipe_stream(co_await asio::this_coro::executor,
                                              child->take_stdout());
  // Reads to the end before waiting for the exit: a child with more output than the pipe holds
  // would block on it and not exit.
  auto probe = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto reading = read_bounded(stream, CODEX_OUTPUT_BOUND);
    auto output = co_await std::move(reading);
    auto exiting = support::process::wait_for_exit(*child);
    co_await std::move(exiting);
    co_return output;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // Index 0 of the outcome is the probe and 1 the timer. The loser is cancelled and has ended when
  // this returns, so the probe no longer uses the stream or the child.
  auto race = probe() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  // Dropping the child kills it.
  if (outcome.index() != 0) {
    co_return probe_failed("did not end within " + std::to_string(limit.count()) + " ms");
  }
  const auto output = std::get<0>(std::move(outcome));
  if (!output) co_return probe_failed("printed more than can be read, or its output failed");
  // The probe has already waited for the exit, so this is left to collect the status.
  if (const auto status = child->wait(); !status.success()) {
    co_return probe_failed(status.code >= 0
                               ? "exited with status " + std::to_string(status.code)
                               : "was ended by signal " + std::to_string(status.signal));
  }
  if (!supported_codex_version(*output)) {
    co_return probe_failed("names no release from " + std::string(LOWEST_CODEX_VERSION) + " on");
  }
  co_return adapter;
}

// Takes the adapter by value, so the coroutine has its own copy while it is suspended. A failed
// start, a passed limit, a bad exit and unusable output all end in the fallback instead of an
// error.
asio::awaitable<CodexCliAdapter::Models> CodexCliAdapter::discover_models(
    CodexCliAdapter adapter, std::chrono::milliseconds limit) {
  // The flag is true for the built-in list and false for one read from Codex.
  const Models fallback{fallback_models(), true};
  auto command = codex_command(adapter, {"debug", "models", "--bundled"});
  command.stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
  auto child = command.spawn();
  if (!child) co_return fallback;
  const auto executor = co_await asio::this_coro::executor;
  auto out = support::process::pipe_stream(executor, child->take_stdout());
  auto err = support::process::pipe_stream(executor, child->take_stderr());
  // Both streams at once, so that neither pipe fills while the other is read; the whole is
  // bounded, so a helper process that keeps a pipe open cannot hold the listing either.
  auto listing = [&]() -> asio::awaitable<std::tuple<std::optional<std::string>,
                                                     std::optional<std::string>>> {
    // read_bounded reports a failure as a missing value, not an exception, so one failing stream
    // does not cancel the other.
    auto readers = read_bounded(out) && read_bounded(err);
    auto outputs = co_await std::move(readers);
    auto exiting = support::process::wait_for_exit(*child);
    co_await std::move(exiting);
    co_return outputs;
  };
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto race = listing() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) {
    // Kills and reaps the child here instead of leaving it to the handle, so it has been collected
    // before the fallback is returned.
    child->start_kill();
    auto reaping = support::process::wait_and_reap(*child);
    co_await std::move(reaping);
    co_return fallback;
  }
  const auto [stdout_bytes, stderr_bytes] = std::get<0>(std::move(outcome));
  // Output of a child that failed is ignored even if it would parse.
  if (!child->wait().success()) co_return fallback;
  // stdout is tried first, and stderr just when stdout gave no usable list; a stream that was
  // over-long or failed is skipped.
  for (const auto* bytes : {&stdout_bytes, &stderr_bytes}) {
    if (!*bytes) continue;
    if (auto models = parse_codex_models(**bytes)) co_return Models{std::move(*models), false};
  }
  co_return fallback;
}

}  // namespace velmor::engines
