/*
 * Pairs the host with the server over two POST requests and remembers the outcome in a profile on
 * disk, so that later runs can answer from that profile alone. run_registration drives
 * register_host and prints what it returns. Inside, request_pairing_code feeds redeem, and both go
 * through exchange for transport and status errors, then decode_object and string_key for the
 * answer. Failures travel back as Result values, and the first one ends the flow with nothing
 * printed. The order is fixed: path checks, directory, lock, profile, requests, save, output.
 */
#include "startup/registration.hpp"
#include "support/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "protocol/wire.hpp"
#include "startup/data_name.hpp"
#include "startup/host_name.hpp"
#include "startup/host_profile.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/platform.hpp"

namespace velmor::startup {

namespace stdfs = std::filesystem;
namespace http = support::http;
using support::Error;
using support::fail;
using support::Result;
using support::Status;

namespace {

using Json = nlohmann::json;

// A server answer that is not the expected record. Like the client's own errors it names no
// content: the redeem answer carries the host credential.
Error decoding_error(std::string detail) {
  return std::move(Error(std::move(detail)).context("error decoding response body"));
}

// Insists on an object because string_key looks keys up with find, which on an array or a number
// would merely report the key as missing.
Result<Json> decode_object(const http::Response& response) {
  auto value = protocol::wire::parse_value(response.body);
  if (!value) return fail(decoding_error("response body is not valid JSON"));
  if (!value->is_object()) return fail(decoding_error("response body is not a JSON object"));
  return std::move(*value);
}

// A key present with null fails as "not a string", while an empty string is accepted. The errors
// name the key but leave its value out.
Result<std::string> string_key(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end())
    return fail(decoding_error(std::string("missing key \"") + key + "\""));
  if (!found->is_string()) {
    return fail(decoding_error(std::string("key \"") + key + "\" is not a string"));
  }
  return found->get<std::string>();
}

// Sends one request; anything but a 2xx answer is the client's status error.
boost::asio::awaitable<Result<http::Response>> exchange(const http::Client& client,
                                                        http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  // The error is built from the status number alone, so nothing the server wrote in a failed
  // answer's body reaches it.
  if (!response->success()) co_return fail(http::status_error(response->status));
  co_return std::move(*response);
}

// The bounds apply to each request separately: with the defaults, pairing gets 60 s and redeeming
// another 60 s. The caller adds the body or the authorization.
http::Request post(std::string url, const RegistrationBounds& bounds) {
  http::Request request;
  request.method = http::Method::post;
  request.url = std::move(url);
  request.timeout = bounds.request_timeout;
  request.max_response_bytes = bounds.max_response_bytes;
  return request;
}

// The one-time pairing code for the user's session.
boost::asio::awaitable<Result<std::string>> request_pairing_code(const http::Client& client,
                                                                 const std::string& base,
                                                                 const std::string& user_session,
                                                                 const RegistrationBounds& bounds) {
  auto request = post(base + "/api/v1/runtime-host-pairings", bounds);
  request.bearer(user_session);
  auto response = co_await exchange(client, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  auto pairing = decode_object(*response);
  if (!pairing) co_return fail(std::move(pairing.error()));
  co_return string_key(*pairing, "code");
}

struct RedeemedHost {
  support::Uuid host_id;
  std::string bearer;
};

// The reference parameters stay references in the coroutine frame. That holds because
// register_host awaits the call at once and keeps the referenced objects in its own frame
// meanwhile.
boost::asio::awaitable<Result<RedeemedHost>> redeem(const http::Client& client,
                                                    const std::string& base,
                                                    const std::string& code,
                                                    const StoredProfile& profile,
                                                    const RegistrationBounds& bounds) {
  std::string name;
  // A name given on the command line is already in the profile here, since register_host stores it
  // before the requests.
  if (auto chosen = host_name(profile.name)) {
    name = std::move(*chosen);
  } else {
    name = machine_name("DefaultHost", support::platform::os_name());
  }
  nlohmann::ordered_json body;
  body["code"] = code;
  body["host_id"] = profile.host_id.to_string();
  body["name"] = std::move(name);
  // No Authorization header: the one-time code is the credential of this exchange.
  auto request = post(base + "/runtime/v1/pairing/redeem", bounds);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw out of the coroutine instead of giving a Result.
  request.json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto response = co_await exchange(client, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  auto answer = decode_object(*response);
  if (!answer) co_return fail(std::move(answer.error()));
  auto host_id_text = string_key(*answer, "host_id");
  if (!host_id_text) co_return fail(std::move(host_id_text.error()));
  // Only the form of the id is checked here; register_host compares it with the profile's own.
  const auto host_id = support::Uuid::parse(*host_id_text);
  if (!host_id) co_return fail(decoding_error("key \"host_id\" is not a UUID"));
  auto bearer = string_key(*answer, "bearer");
  if (!bearer) co_return fail(std::move(bearer.error()));
  co_return RedeemedHost{*host_id, std::move(*bearer)};
}

Status write_stdout(std::string_view text) {
  if (const int code = support::fs::write_all(STDOUT_FILENO, text); code != 0) {
    return fail(support::system_error("write registration output", code));
  }
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// printed keys. Line feeds inside strings are escaped, which keeps the output to one line whatever
// the name contains.
std::string format_registration_output(const RegistrationOutput& output) {
  nlohmann::ordered_json value;
  value["host_id"] = output.host_id.to_string();
  value["bearer"] = output.bearer;
  value["storage_directory"] = output.storage_directory.string();
  if (output.name) value["name"] = *output.name;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<Result<RegistrationOutput>> register_host(RegistrationArgs args,
                                                                 RegistrationBounds bounds) {
  stdfs::path state_dir;
  if (args.state_dir) {
    state_dir = *args.state_dir;
  } else {
    auto resolved = runtime_state_directory();
    if (!resolved) co_return fail(std::move(resolved.error()));
    state_dir = std::move(*resolved);
  }

  const auto profile = profile_path(state_dir, args.server_url, args.user_id);
  const auto storage = storage_directory(state_dir, args.server_url, args.user_id);
  // Checked before anything is touched: a failure after the redeem would burn the one-time code.
  if (!support::utf8::is_valid(state_dir.native()) ||
      !support::utf8::is_valid(storage.native())) {
    co_return fail("path contains invalid UTF-8 characters");
  }

  const auto registrations = profile.parent_path();
  // parent_path() is empty for a bare file name such as "a.json", which would leave no directory
  // to create.
  if (registrations.empty()) co_return fail("Runtime Host registration path has no parent");
  if (auto made = private_directory(registrations); !made) co_return fail(std::move(made.error()));

  // Another pairing run for the same pair may hold the lock through its two requests. Waiting
  // here blocks one runtime thread, which is harmless: nothing else runs in this mode.
  auto lock = lock_profile(profile);
  if (!lock) co_return fail(std::move(lock.error()));

  // Read only once the lock is held: a run that waited for another pairing then sees the
  // credential that one saved and can return it below instead of pairing again.
  auto stored = load_or_create_profile(profile);
  if (!stored) co_return fail(std::move(stored.error()));

  // An absent argument keeps the stored name. Saving comes before the early return below, so a new
  // name is kept even when no request is made.
  if (args.name && stored->name != args.name) {
    stored->name = args.name;
    if (auto saved = save_profile(profile, *stored); !saved)
      co_return fail(std::move(saved.error()));
  }

  // With a stored credential the user session goes unused and the server is not contacted.
  if (stored->bearer && !args.reauthorize) {
    co_return RegistrationOutput{stored->host_id, *stored->bearer, storage, stored->name};
  }

  const http::Client client;
  // The endpoint paths start with a slash, so a server URL ending in "/" would otherwise produce
  // "//api/v1/...".
  const std::string base(trim_trailing_slashes(args.server_url));
  auto code = co_await request_pairing_code(client, base, args.user_session, bounds);
  if (!code) co_return fail(std::move(code.error()));
  auto redeemed = co_await redeem(client, base, *code, *stored, bounds);
  if (!redeemed) co_return fail(std::move(redeemed.error()));
  // On a mismatch the received bearer is discarded before it touches the profile, so a credential
  // issued for another identity is never stored under this one.
  if (redeemed->host_id != stored->host_id) {
    co_return fail("Server returned a different Runtime Host identity");
  }

  // Until this save the file keeps any earlier bearer, so a reauthorization that fails in either
  // request leaves it in place. Saving precedes returning, so a credential that could not be
  // stored is not printed.
  stored->bearer = std::move(redeemed->bearer);
  if (auto saved = save_profile(profile, *stored); !saved) co_return fail(std::move(saved.error()));
  co_return RegistrationOutput{stored->host_id, *stored->bearer, storage, stored->name};
}

boost::asio::awaitable<support::Status> run_registration(RegistrationArgs args) {
  auto output = co_await register_host(std::move(args));
  if (!output) co_return fail(std::move(output.error()));
  // The profile is already saved by now: if this write fails, a later run without reauthorize can
  // print the same credential without new requests.
  co_return write_stdout(format_registration_output(*output));
}

}  // namespace velmor::startup
