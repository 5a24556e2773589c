/*
 * Brings a skill to the host's inspection from an archive or a git repository, and fetches
 * archives over HTTPS. Each route first fills a temporary directory of its own: an archive is
 * unpacked there, a repository is cloned there, a download is written there as one file. The two
 * inspection routes hold that directory until inspect_skill_source has returned, while a finished
 * download hands it on to its caller together with the file. The size limit is checked again at
 * each stage, on an opened file, on a descriptor handed in and on the bytes received.
 */
#include "management/skill_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "support/digest.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"

namespace velmor::management {

namespace stdfs = std::filesystem;
using capabilities::SkillInspection;
using capabilities::SkillSource;
using capabilities::TemporaryDirectory;
using support::fail;
using support::Result;

namespace {

constexpr std::string_view kTooLarge = "direct Skill archive exceeds the size limit";
constexpr std::string_view kNotDownloaded = "direct Skill archive could not be downloaded";
constexpr std::string_view kNotHttps = "direct Skill HTTPS source must use HTTPS";
// Redirects followed, not requests made: a download may send six requests, and a sixth redirect
// fails.
constexpr int kMaxRedirects = 5;

// The location is followed when it is a link; a FIFO or device opens without blocking and is
// refused at once: only a regular file is read, and one above the limit is refused by its size
// before a byte of it is read.
Result<support::fs::Fd> open_archive_file(const stdfs::path& path) {
  if (auto checked = support::fs::path_from_text(path.native()); !checked) {
    return fail(std::move(checked.error()));
  }
  support::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(support::system_error("open " + support::excerpt(path.string()), errno));
  struct stat st {};
  // The type and size are asked of the open descriptor, not of the path, so they belong to the
  // very file that is read later even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return fail(support::system_error("stat " + support::excerpt(path.string()), errno));
  if (!S_ISREG(st.st_mode))
    return fail("local archive is not a regular file: " + support::excerpt(path.string()));
  // A file of exactly 33554432 bytes passes; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > skill_archive_limit) {
    return fail(std::string(kTooLarge));
  }
  return fd;
}

}  // namespace

Result<SkillInspection> inspect_skill_archive(const capabilities::HostCapabilities& capabilities,
                                              const SkillSource& source, int archive_fd) {
  struct stat st {};
  if (::fstat(archive_fd, &st) != 0) return fail(support::system_error("stat archive", errno));
  // Measured here too, because a caller may hand in a descriptor that never went through
  // open_archive_file.
  if (static_cast<std::uint64_t>(st.st_size) > skill_archive_limit) {
    return fail(std::string(kTooLarge));
  }
  auto staging = TemporaryDirectory::create(capabilities.staging_root(), "velmor-skill-archive-");
  if (!staging) return fail(std::move(staging.error()));
  if (auto unpacked = capabilities::unpack_archive(archive_fd, staging->path()); !unpacked) {
    return fail(std::move(unpacked.error()));
  }
  auto root = capabilities::single_root(staging->path());
  if (!root) return fail(std::move(root.error()));
  // The inspection runs before `staging` goes out of scope, so the unpacked files are still there
  // while it reads them. An archive has no commit, hence the nullopt.
  return capabilities.inspect_skill_source(source, *root, std::nullopt);
}

Result<SkillInspection> inspect_skill_archive_file(
    const capabilities::HostCapabilities& capabilities, const SkillSource& source,
    const stdfs::path& file) {
  auto fd = open_archive_file(file);
  if (!fd) return fail(std::move(fd.error()));
  // `fd` stays the owner and closes the file after the inspection; the callee only borrows the
  // number.
  return inspect_skill_archive(capabilities, source, fd->get());
}

Result<SkillInspection> inspect_git_skill(const capabilities::HostCapabilities& capabilities,
                                          const SkillSource& source) {
  auto checkout = TemporaryDirectory::create(capabilities.staging_root(), "velmor-skill-git-");
  if (!checkout) return fail(std::move(checkout.error()));
  auto commit = capabilities::clone_git_source(source.location, source.reference, checkout->path());
  if (!commit) return fail(std::move(commit.error()));
  // The repository's own metadata is not part of the skill.
  if (auto removed = support::fs::remove_tree(checkout->path() / ".git"); !removed) {
    return fail(std::move(removed.error()));
  }
  // The commit has to come from the clone's result, as the repository metadata is already gone by
  // now.
  return capabilities.inspect_skill_source(source, checkout->path(), *commit);
}

// Resolution follows the usual URI rules: an absolute location replaces the base, and a relative
// one is merged with it, so ../z.zip seen from the path /x/y.zip gives /z.zip. The scheme of the
// result is not judged here; download_skill_archive does that before it follows the address.
std::optional<std::string> redirect_target(const std::string& from,
                                           const support::http::Response& head) {
  const auto location = head.header("location");
  if (!location) return std::nullopt;
  auto base = boost::urls::parse_uri(from);
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (boost::urls::resolve(*base, *reference, resolved).has_error()) return std::nullopt;
  return std::string(resolved.buffer());
}

// Other 3xx statuses, such as 304, are not followed and end as a failed download.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// What one answer's body leaves behind. `fd` is borrowed from the loop in download_skill_archive,
// and each request gets a new sink, so the count and the hash start from nothing after a redirect.
struct FileSink {
  int fd;
  std::uint64_t received = 0;
  bool announced_too_large = false;
  support::Sha256 hash;

  support::Status accept(std::string_view chunk) {
    // A body announced longer than the limit is not read on.
    if (announced_too_large) return fail(std::string(kNotDownloaded));
    // Counted before hashing and writing: the chunk that crosses the limit reaches neither the
    // hash nor the file, so both cover the same bytes.
    received += chunk.size();
    if (received > skill_archive_limit) return fail(std::string(kTooLarge));
    hash.update(chunk);
    if (const int code = support::fs::write_all(fd, chunk); code != 0) {
      return fail(support::system_error("write downloaded archive", code));
    }
    return {};
  }
};

}  // namespace

boost::asio::awaitable<Result<DownloadedArchive>> download_skill_archive(
    std::string url, std::filesystem::path staging_root) {
  if (!url.starts_with("https://")) co_return fail(std::string(kNotHttps));
  auto directory = TemporaryDirectory::create(staging_root, "velmor-skill-archive-");
  if (!directory) co_return fail(std::move(directory.error()));
  const stdfs::path file = directory->path() / "archive";

  // One client for this download and its redirects; it reads the trust store afresh.
  const support::http::Client client;
  for (int redirects = 0;; ++redirects) {
    // Each pass opens the same file again, and O_TRUNC drops whatever body a redirect answer left
    // in it. Mode 0600 keeps the file to its owner.
    support::fs::Fd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) co_return fail(support::system_error("create " + file.string(), errno));
    // Shared between the two handlers, which move into the client, and this loop, which reads the
    // flag, the count and the hash after the download ends.
    auto sink = std::make_shared<FileSink>(FileSink{fd.get()});
    support::http::DownloadSink handlers{
        [sink](const support::http::Response& head) {
          const auto length = head.header("content-length");
          if (!length) return;
          std::uint64_t value = 0;
          // The limit is tested before each multiplication, so `value` never exceeds 335544329 and
          // cannot overflow however many digits are sent. 33554433 passes the loop and is caught
          // by the comparison after it; a further digit is caught inside. A character that is not
          // a digit sets the flag as well.
          for (char c : *length) {
            if (c < '0' || c > '9' || value > skill_archive_limit) {
              sink->announced_too_large = true;
              return;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
          }
          sink->announced_too_large = value > skill_archive_limit;
        },
        [sink](std::string_view chunk) { return sink->accept(chunk); }};
    support::http::Request request{.method = support::http::Method::get, .url = url};
    request.timeout = std::chrono::seconds(300);
    // The sink counts the body itself, so that an announced length and a longer body than the
    // limit fail with their own texts.
    const support::http::DownloadBounds bounds{.stall_timeout = std::chrono::seconds(60)};
    auto downloading = client.download(std::move(request), std::move(handlers), bounds);
    auto response = co_await std::move(downloading);
    if (!response) {
      // The flag is asked before the client's error is passed on, so an announced excess gets its
      // own text.
      if (sink->announced_too_large) co_return fail(std::string(kNotDownloaded));
      co_return fail(std::move(response.error()));
    }
    if (is_redirect(response->status)) {
      auto next = redirect_target(url, *response);
      if (!next || redirects == kMaxRedirects) co_return fail(std::string(kNotDownloaded));
      // The first address was checked on entry; this check keeps a redirect from leaving HTTPS.
      if (!next->starts_with("https://")) co_return fail(std::string(kNotHttps));
      url = std::move(*next);
      continue;
    }
    if (!response->success()) co_return fail(std::string(kNotDownloaded));
    // Moving the directory into the result keeps the file alive after this coroutine ends; on the
    // failing paths `directory` is still owned here and goes with it.
    DownloadedArchive archive{std::move(*directory), file, sink->received, sink->hash.finish_hex()};
    co_return archive;
  }
}

}  // namespace velmor::management
