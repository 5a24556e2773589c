/*
 * Turns a command line and the process environment into a configuration record, or into the text
 * and exit status to end with. CLI11 first collects the raw strings into locals; a finishing
 * lambda then resolves each value (command line, then environment, then default or error), checks
 * it and fills the record. The small helpers pass an optional string along this chain, where an
 * empty optional means "not given", and throw UsageError when a check fails. One shared runner
 * catches these and CLI11's own exceptions, so neither kind leaves the two parse functions.
 */
#include "startup/options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "startup/host_name.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::startup {

namespace {

constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8080";
constexpr const char* kHelpHint = "Run with --help for more information.";

// A usage error found after CLI11's own parse (value checks, missing options): same shape as
// CLI11's messages so both kinds read alike.
struct UsageError {
  // Holds the bare message; the help hint is added where the error is caught.
  std::string message;
};

std::optional<std::string> env_value(const char* name) {
  // A variable that is set but empty counts as set.
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Command line first, then the environment variable (when the option has one).
std::optional<std::string> resolve(const CLI::Option* option, const std::string& value,
                                   const char* env_name) {
  // Asks whether the option was given, not whether its text is empty: an option given with empty
  // text still wins over the environment.
  if (option->count() > 0) return value;
  if (env_name != nullptr) return env_value(env_name);
  return std::nullopt;
}

// Names where a bad value came from, assuming there is one: with the option not given, a faulty
// VELMOR_HOST_ID is reported as "--host-id (from VELMOR_HOST_ID)".
std::string option_source(const CLI::Option* option, const char* env_name) {
  if (option->count() > 0 || env_name == nullptr) return option->get_name();
  return option->get_name() + " (from " + env_name + ")";
}

// An "any text" value: any UTF-8 text, but text. Only path options take arbitrary bytes. The
// value itself is not echoed: it may be a credential.
std::optional<std::string> text(const CLI::Option* option, const char* env_name,
                                std::optional<std::string> value) {
  // An absent value passes through untouched, which leaves it to the caller to apply a default or
  // to call required().
  if (value && !support::utf8::is_valid(*value)) {
    throw UsageError{option_source(option, env_name) + ": the value is not valid UTF-8 text"};
  }
  return value;
}

support::Uuid check_uuid(const CLI::Option* option, const char* env_name, const std::string& text) {
  auto id = support::Uuid::parse(text);
  if (!id) {
    throw UsageError{option_source(option, env_name) + ": invalid UUID \"" + text + "\""};
  }
  return *id;
}

// The record gets the name that parse_host_name hands back, not the raw text.
std::string check_name(const CLI::Option* option, const char* env_name, const std::string& text) {
  auto name = parse_host_name(text);
  if (!name) throw UsageError{option_source(option, env_name) + ": " + name.error().message()};
  return *name;
}

std::string required(const CLI::Option* option, const char* env_name,
                     const std::optional<std::string>& value) {
  // Only absence fails here. A variable that is set but empty satisfies this check and goes on to
  // the next one, if the option has one.
  if (!value) {
    std::string message = option->get_name() + " is required";
    if (env_name != nullptr) message += " (or set " + std::string(env_name) + ")";
    throw UsageError{message};
  }
  return *value;
}

// The pointers refer into the strings of `args`, which must stay alive and unchanged while the
// result is in use. The closing null follows the argv convention and is not counted: three
// arguments give four entries, with a count of three.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Runs CLI11 and our checks; turns help and every usage error into a ParseExit.
template <typename Record>
std::variant<Record, ParseExit> run_parser(CLI::App& app, std::vector<std::string> argv,
                                           const std::function<Record()>& finish) {
  // `argv` is this function's own copy, so the caller's list stays untouched although CLI11 is
  // given writable pointers.
  auto c_args = c_argv(argv);
  try {
    app.parse(static_cast<int>(argv.size()), c_args.data());
    // Must run after the parse, which fills the variables the lambda reads, and inside the try,
    // which is where its UsageError is caught.
    return finish();
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first; behind the general
    // one, --help would end with status 2 on standard error.
    return ParseExit{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, std::string(e.what()) + "\n" + kHelpHint + "\n"};
  } catch (const UsageError& e) {
    return ParseExit{2, e.message + "\n" + kHelpHint + "\n"};
  }
}

void name_app(CLI::App& app, const std::string& name) {
  // With a name set, the help text shows it instead of the path in argv[0].
  app.name(name);
  // Called without a flag name, this leaves the parser with no version option.
  app.set_version_flag();
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  CLI::App app;
  name_app(app, "velmor-daemon");
  // Even the number is collected as a string, so that its conversion and error message are handled
  // below. These locals are bound to the options by reference and must outlive the parse.
  std::string max_runs, server_url, host_id, bearer, name, worker_command, worker_script, ready_file,
      capability_dir, mgmt_bind, mgmt_token, marketplace_url, marketplace_kind;
  bool once = false, supervised = false;
  auto* o_max = app.add_option("--max-concurrent-runs", max_runs)->type_name("MAX_CONCURRENT_RUNS");
  auto* o_server = app.add_option("--server-url", server_url)->type_name("SERVER_URL");
  auto* o_host = app.add_option("--host-id", host_id)->type_name("HOST_ID");
  auto* o_bearer = app.add_option("--bearer", bearer)->type_name("BEARER");
  auto* o_name = app.add_option("--name", name,
                                "Explicit name returned by registration; otherwise follow the "
                                "system hostname")
                     ->type_name("NAME");
  auto* o_command = app.add_option("--worker-command", worker_command)->type_name("WORKER_COMMAND");
  auto* o_script = app.add_option("--worker-script", worker_script)->type_name("WORKER_SCRIPT");
  // With the override disabled, "--once=false" is a usage error instead of a way to switch the
  // flag off.
  app.add_flag("--once", once)->disable_flag_override();
  // The option pointer is kept, unlike for --once, because the environment fallback depends on
  // whether the flag was given.
  auto* o_supervised = app.add_flag("--supervised-by-stdin", supervised)->disable_flag_override();
  auto* o_ready = app.add_option("--ready-file", ready_file)->type_name("READY_FILE");
  auto* o_capdir = app.add_option("--capability-dir", capability_dir)->type_name("CAPABILITY_DIR");
  auto* o_bind = app.add_option("--capability-mgmt-bind", mgmt_bind)->type_name("CAPABILITY_MGMT_BIND");
  auto* o_token =
      app.add_option("--capability-mgmt-token", mgmt_token)->type_name("CAPABILITY_MGMT_TOKEN");
  auto* o_url = app.add_option("--official-marketplace-url", marketplace_url)
                    ->type_name("OFFICIAL_MARKETPLACE_URL");
  auto* o_kind = app.add_option("--official-marketplace-kind", marketplace_kind)
                     ->type_name("OFFICIAL_MARKETPLACE_KIND");

  // Checks run in the order written and the first failure ends them, so one error is reported at a
  // time: a bad run count hides a missing host id.
  return run_parser<Args>(app, argv, [&]() -> Args {
    Args args;
    if (auto value = resolve(o_max, max_runs, nullptr)) {
      unsigned parsed = 0;
      const auto* end = value->data() + value->size();
      auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
      // Each test catches a different input: "" is empty, "99999999999" overflows and sets `ec`,
      // "8x" stops before the end, and "0" and "70000" parse but are out of range. A sign or
      // leading space is refused by from_chars itself.
      if (value->empty() || ec != std::errc() || ptr != end || parsed < 1 || parsed > 65535) {
        throw UsageError{"--max-concurrent-runs: \"" + *value +
                         "\" is not an integer from 1 to 65535"};
      }
      // The range check makes the cast lossless, as 65535 is the largest 16-bit value. Without the
      // option the record keeps its default of 4.
      args.max_concurrent_runs = static_cast<std::uint16_t>(parsed);
    }
    // The default applies only when neither source gave a value; a variable that is set but empty
    // yields an empty URL.
    args.server_url =
        text(o_server, "VELMOR_SERVER_URL", resolve(o_server, server_url, "VELMOR_SERVER_URL"))
            .value_or(kDefaultServerUrl);
    args.host_id = check_uuid(o_host, "VELMOR_HOST_ID",
                              required(o_host, "VELMOR_HOST_ID", resolve(o_host, host_id, "VELMOR_HOST_ID")));
    // The text check runs first and lets an absent value through, so a missing bearer is still
    // reported as missing by required().
    args.bearer = required(
        o_bearer, "VELMOR_HOST_BEARER",
        text(o_bearer, "VELMOR_HOST_BEARER", resolve(o_bearer, bearer, "VELMOR_HOST_BEARER")));
    if (auto value = resolve(o_name, name, "VELMOR_HOST_NAME")) {
      args.name = check_name(o_name, "VELMOR_HOST_NAME", *value);
    }
    args.worker_command =
        text(o_command, "VELMOR_PI_WORKER", resolve(o_command, worker_command, "VELMOR_PI_WORKER"))
            .value_or("bun");
    args.worker_script = text(o_script, "VELMOR_PI_WORKER_SCRIPT",
                              resolve(o_script, worker_script, "VELMOR_PI_WORKER_SCRIPT"))
                             .value_or("pi-sdk-worker/src/index.ts");
    args.once = once;
    // A given flag settles the matter and the variable is not read, so a malformed one does no
    // harm then. Otherwise the variable must be exactly "true" or "false": "1", "TRUE" and an
    // empty value are errors.
    if (o_supervised->count() > 0) {
      args.supervised_by_stdin = true;
    } else if (auto value = env_value("VELMOR_SUPERVISED_BY_STDIN")) {
      if (*value != "true" && *value != "false") {
        throw UsageError{"--supervised-by-stdin (from VELMOR_SUPERVISED_BY_STDIN): \"" + *value +
                         "\" must be true or false"};
      }
      args.supervised_by_stdin = *value == "true";
    }
    args.ready_file = text(o_ready, "VELMOR_RUNTIME_READY_FILE",
                           resolve(o_ready, ready_file, "VELMOR_RUNTIME_READY_FILE"));
    // Skips the text check, so a directory name that is not valid UTF-8 is accepted.
    if (auto value = resolve(o_capdir, capability_dir, "VELMOR_CAPABILITY_DIR")) {
      args.capability_dir = std::filesystem::path(*value);
    }
    args.capability_mgmt_bind = text(o_bind, "VELMOR_CAPABILITY_MGMT_BIND",
                                     resolve(o_bind, mgmt_bind, "VELMOR_CAPABILITY_MGMT_BIND"));
    args.capability_mgmt_token = text(o_token, "VELMOR_CAPABILITY_MGMT_TOKEN",
                                      resolve(o_token, mgmt_token, "VELMOR_CAPABILITY_MGMT_TOKEN"));
    args.official_marketplace_url =
        text(o_url, "VELMOR_OFFICIAL_MARKETPLACE_URL",
             resolve(o_url, marketplace_url, "VELMOR_OFFICIAL_MARKETPLACE_URL"));
    // Any valid text is accepted here; whether it names a known kind is decided in
    // official_marketplace_kind, and only when a marketplace URL is set.
    args.official_marketplace_kind =
        text(o_kind, "VELMOR_OFFICIAL_MARKETPLACE_KIND",
             resolve(o_kind, marketplace_kind, "VELMOR_OFFICIAL_MARKETPLACE_KIND"))
            .value_or("remote_manifest");
    return args;
  });
}

std::variant<RegistrationArgs, ParseExit> parse_registration_args(const std::vector<std::string>& argv) {
  CLI::App app;
  name_app(app, "register");
  std::string state_dir, server_url, user_id, user_session, name;
  bool reauthorize = false;
  auto* o_state = app.add_option("--state-dir", state_dir)->type_name("STATE_DIR");
  auto* o_server = app.add_option("--server-url", server_url)->type_name("SERVER_URL");
  auto* o_user = app.add_option("--user-id", user_id)->type_name("USER_ID");
  auto* o_session = app.add_option("--user-session", user_session)->type_name("USER_SESSION");
  auto* o_name = app.add_option("--name", name)->type_name("NAME");
  app.add_flag("--reauthorize", reauthorize,
               "Re-pair the stored Host identity with fresh credentials, reusing the same Host ID. "
               "Use after a revoked bearer or credential rotation")
      ->disable_flag_override();

  return run_parser<RegistrationArgs>(app, argv, [&]() -> RegistrationArgs {
    RegistrationArgs args;
    if (auto value = resolve(o_state, state_dir, "VELMOR_RUNTIME_STATE_DIR")) {
      args.state_dir = std::filesystem::path(*value);
    }
    // Pairing has neither a default nor an environment fallback for the server: the null name
    // makes the error read "--server-url is required" with no variable suggested, and
    // VELMOR_SERVER_URL is not consulted.
    args.server_url = required(o_server, nullptr,
                               text(o_server, nullptr, resolve(o_server, server_url, nullptr)));
    args.user_id = check_uuid(o_user, nullptr, required(o_user, nullptr, resolve(o_user, user_id, nullptr)));
    // Unlike the server URL and user id, the session can come from the environment, which keeps it
    // off the command line.
    args.user_session = required(o_session, "VELMOR_USER_SESSION",
                                 text(o_session, "VELMOR_USER_SESSION",
                                      resolve(o_session, user_session, "VELMOR_USER_SESSION")));
    if (auto value = resolve(o_name, name, "VELMOR_HOST_NAME")) {
      args.name = check_name(o_name, "VELMOR_HOST_NAME", *value);
    }
    args.reauthorize = reauthorize;
    return args;
  });
}

std::filesystem::path default_capability_directory(
    const std::optional<std::filesystem::path>& capability_dir, const support::Uuid& host_id) {
  // Presence alone decides, so a given path is returned as it is, even an empty one. The fallback
  // ends in the host id, which gives hosts on one machine separate directories.
  if (capability_dir) return *capability_dir;
  return support::platform::temporary_directory() / "velmor-host-capabilities" / host_id.to_string();
}

}  // namespace velmor::startup
