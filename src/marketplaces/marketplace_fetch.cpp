/*
 * Downloads over HTTPS while the calling thread waits. The coroutine `fetch` follows redirects,
 * enforces the byte limit and hands the body piece by piece to a BodySink; run_fetch drives it on
 * a private io_context until it finishes or the daemon stops. The two public functions differ only
 * in their sink, one filling a string and the other a staging file.
 */
#include "marketplaces/marketplace_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "support/daemon_stop.hpp"
#include "support/http.hpp"

namespace velmor::marketplaces {

namespace asio = boost::asio;
using support::Result;

namespace {

constexpr int kMaxRedirects = 5;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a Location header names: absolute as given, or a path on the same origin.
std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  // A location starting with two slashes names another host, and one without a leading slash would
  // need merging with the current path; neither is supported.
  if (!location.starts_with('/') || location.starts_with("//")) return std::nullopt;
  const auto scheme_end = from.find("://");
  // The search starts behind the scheme's "://", so it finds the slash that begins the path: from
  // /a/b on some host, the location /c leads to /c on that host. When the address has no path the
  // search finds nothing and substr keeps the whole of it.
  const auto path_start = from.find('/', scheme_end + 3);
  return from.substr(0, path_start) + location;
}

// Where a body goes as it arrives: `clear` starts it over (each redirect's answer has its own),
// `append` takes the next piece.
struct BodySink {
  std::function<support::Status()> clear;
  std::function<support::Status(std::string_view)> append;
};

asio::awaitable<support::Status> fetch(std::string url, std::size_t limit, std::string too_large,
                                       std::chrono::milliseconds timeout, BodySink body) {
  const support::http::Client client;
  for (int redirects = 0;; ++redirects) {
    // Stands at the head of the loop so that it covers the first address as well as each redirect
    // target.
    if (!url.starts_with("https://")) co_return support::fail("redirect target must use HTTPS");
    support::http::Request request;
    request.url = url;
    request.timeout = timeout;
    // Emptied before each request, so the sink ends up with the last answer's body alone and not
    // with a redirect page in front of it.
    if (auto cleared = body.clear(); !cleared) co_return cleared;
    std::size_t received = 0;
    bool over = false;
    support::http::DownloadSink sink;
    // Captures this pass's locals by reference, which holds because the download is awaited before
    // the pass ends.
    sink.on_chunk = [&](std::string_view chunk) -> support::Status {
      // Checked before the append, so the sink never holds more than `limit` bytes. With a limit
      // of 10 and 8 received, a chunk of 2 is taken and a chunk of 3 is refused whole.
      if (received + chunk.size() > limit) {
        over = true;
        return support::fail(too_large);
      }
      received += chunk.size();
      return body.append(chunk);
    };
    support::http::DownloadBounds bounds;
    // A declared length above the limit is refused before any body byte is read.
    bounds.max_body_bytes = limit;
    auto downloading = client.download(std::move(request), std::move(sink), bounds);
    auto response = co_await std::move(downloading);
    if (!response) {
      const auto& message = response.error().message();
      // An excess shows up in two ways: `over` is set by the count above, and the message ending
      // comes from the client's own bound. Both become the caller's text, so a changed wording in
      // the client would have to be followed here.
      if (over || message.ends_with("response body is too large")) {
        co_return support::fail(too_large);
      }
      co_return std::unexpected(std::move(response.error()));
    }
    if (is_redirect(response->status)) {
      // Tested before the location is read, so a sixth redirect fails with this text whatever it
      // points to.
      if (redirects == kMaxRedirects) co_return support::fail("too many redirects");
      auto location = response->header("location");
      auto target = location ? redirect_target(url, *location) : std::nullopt;
      if (!target) co_return support::fail("redirect without a usable location");
      url = std::move(*target);
      continue;
    }
    if (response->status >= 400 && response->status <= 599) {
      co_return support::fail(support::http::status_error(response->status));
    }
    co_return support::Status{};
  }
}

// Runs one fetch to its end on an io_context of its own.
support::Status run_fetch(const std::string& url, std::size_t limit, std::string_view too_large,
                          std::chrono::milliseconds timeout, BodySink body) {
  asio::io_context io;
  // Stays empty when the io_context is stopped before the coroutine completes; the code after the
  // run tells that case apart.
  std::optional<support::Status> result;
  asio::co_spawn(io, fetch(url, limit, std::string(too_large), timeout, std::move(body)),
                 [&](std::exception_ptr failure, support::Status fetched) {
                   // An exception that escapes the coroutine is turned into a plain failure here
                   // instead of being thrown out of io.run().
                   if (failure)
                     result.emplace(support::fail("https request failed"));
                   else
                     result.emplace(std::move(fetched));
                 });
  {
    // The daemon's stop ends the wait wherever it stands (connecting, the handshake, a read of a
    // peer that never answers); what was under way is dropped with `io`.
    const support::StopWaker wake([&io] { io.stop(); });
    io.run();
  }
  // A download that completed is kept even if the stop was asked meanwhile; a failed or unfinished
  // one reports the stop, since its own error may only be a consequence of it.
  if (support::daemon_stopping() && !(result && *result)) {
    return support::fail(support::daemon_stopping_error());
  }
  if (!result) return support::fail("https request failed");
  return std::move(*result);
}

}  // namespace

Result<std::string> fetch_https(const std::string& url, std::size_t limit,
                                std::string_view too_large, std::chrono::milliseconds timeout) {
  std::string body;
  // Both callbacks refer to the local `body`. That is sound because run_fetch returns only after
  // its io_context, and the coroutine with it, is gone.
  BodySink sink{[&] {
                  body.clear();
                  return support::Status{};
                },
                [&](std::string_view chunk) {
                  body.append(chunk);
                  return support::Status{};
                }};
  if (auto fetched = run_fetch(url, limit, too_large, timeout, std::move(sink)); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  return body;
}

support::Status fetch_https_to_file(const std::string& url, std::size_t limit,
                                    std::string_view too_large, capabilities::StagingFile& file,
                                    std::chrono::milliseconds timeout) {
  // Errors of the file itself end the fetch through the same Status path. After a failure the file
  // may hold part of a body, so its content counts only on success.
  BodySink sink{[&] { return file.clear(); },
                [&](std::string_view chunk) { return file.append(chunk); }};
  return run_fetch(url, limit, too_large, timeout, std::move(sink));
}

}  // namespace velmor::marketplaces
