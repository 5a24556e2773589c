/*
 * Completes marketplace entries with the version, publisher, manifest formats and content digest
 * of the plugin each one points to. enrich_plugins takes the entries in order: a relative source
 * is read inside the marketplace snapshot by index_relative, any other is staged through a
 * temporary plugin library by index_external. The external route and its git part,
 * inspect_external_plugin and inspect_git_plugin, also work with a library the caller supplies.
 * The plugin library's functions come from one shared PluginServices object behind a mutex, and
 * install_plugin_services must have set it before an external entry can be indexed.
 */
#include "marketplaces/marketplace_indexing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "capabilities/source_staging.hpp"
#include "marketplaces/marketplace_fetch.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "plugins/plugin_manifest.hpp"
#include "protocol/capability_digest.hpp"
#include "protocol/wire.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
namespace ps = plugin_source;
using support::Result;
using support::Status;
using support::fs::Fd;

namespace {

// Guards the object returned by installed_services. plugin_services hands out a copy, so the
// callbacks in it run without this lock and may be slow.
std::mutex services_mutex;
// Created on first use, so it does not depend on the order in which static objects are built.
// Callers must hold services_mutex.
PluginServices& installed_services() {
  static PluginServices services;
  return services;
}

// For the location text of a source record; the directory itself is passed on as a path, never
// rebuilt from this text.
std::string path_text(const stdfs::path& path) { return support::utf8::lossy(path.native()); }

// Accepts lower case only; clone_git lowers the text before asking.
bool is_hex40(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A plain npm package name: optional "@scope/", lower case, at most 214 characters.
bool npm_name_allowed(std::string_view name) {
  // The length is taken over the whole name, scope and slash included.
  if (name.empty() || name.size() > 214) return false;
  auto plain = [](std::string_view part) {
    // Refusing a leading dot also rules out "." and ".." as a part.
    if (part.empty() || part.front() == '.' || part.front() == '_') return false;
    return part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._~") ==
           std::string_view::npos;
  };
  if (name.front() == '@') {
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // "@scope/name" is judged as "scope" and "name". A second slash lands in the latter part and
    // is refused there, because plain() does not accept a slash; "@/name" fails on its empty
    // scope.
    return plain(name.substr(1, slash - 1)) && plain(name.substr(slash + 1));
  }
  return plain(name);
}

// A semver version, range or dist-tag: no URL, path, git or alias form.
bool npm_version_allowed(std::string_view version) {
  // Leaving ':', '/' and '@' out of the set is what keeps addresses, paths and aliases away, while
  // a range such as ">=1.2 <2 || 3.x" passes. A leading '-' is refused because a command line
  // could take it for an option.
  return !version.empty() && version.size() <= 256 && version.front() != '-' &&
         version.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789.-+~^<>=|* ") == std::string_view::npos;
}

// An empty open_library is taken to mean that no services are installed. The other callbacks are
// not checked here, so a caller that needs one must test it. `what` completes the error text.
Result<PluginServices> services_for(const char* what) {
  auto services = plugin_services();
  if (!services.open_library) {
    return support::fail(std::string("plugin library is not available to ") + what);
  }
  return services;
}

bool exists_at(int dir, const char* name) {
  struct stat st {};
  // Links are followed, so a dangling one counts as absent. Errors other than ENOENT and ENOTDIR,
  // for example a denied permission, count as present: the later open then reports them instead of
  // the manifest being treated as missing.
  return ::fstatat(dir, name, &st, 0) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Gives a plugin that has no manifest file one made from its marketplace entry, so that
// read_flavour_manifests can then read it like any other.
Status write_entry_manifest(int plugin_dir, nlohmann::json manifest) {
  struct stat st {};
  // The default is added only when the entry names no skills and "skills" is a real directory;
  // AT_SYMLINK_NOFOLLOW makes a link of that name not count.
  if (!manifest.contains("skills") &&
      ::fstatat(plugin_dir, "skills", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    manifest["skills"] = "./skills";
  }
  auto folder = open_tree_directory(plugin_dir, ".claude-plugin", true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string text = manifest.dump();
  // O_EXCL means an existing file is never overwritten. It matters even after the caller found no
  // manifest: a dangling link looks absent to exists_at, yet fails here.
  Fd out(::openat(folder->get(), "plugin.json",
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return support::fail(support::system_error(".claude-plugin/plugin.json", errno));
  if (const int error = support::fs::write_all(out.get(), text); error != 0) {
    return support::fail(support::system_error(".claude-plugin/plugin.json", error));
  }
  return {};
}

// The part of a manifest on which both flavours must agree; the defaulted comparison covers the
// three fields.
struct Identity {
  std::string name, version, publisher;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Reads the Claude then the Codex plugin manifest of `plugin_dir`, as indexing of a relative
// entry does.
Status read_flavour_manifests(int plugin_dir, MarketplacePlugin& entry) {
  std::optional<Identity> identity;
  // The order shows in the result: the first folder's description is preferred, and its word comes
  // first in manifest_formats.
  const std::pair<const char*, const char*> flavours[] = {{".claude-plugin", "claude"},
                                                          {".codex-plugin", "codex"}};
  for (const auto& [folder_name, word] : flavours) {
    const std::string relative = std::string(folder_name) + "/plugin.json";
    // One flavour may be absent, but one that is present must be readable and complete, or the
    // whole entry fails.
    if (!exists_at(plugin_dir, relative.c_str())) continue;
    auto folder = open_tree_directory(plugin_dir, folder_name, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Judged as the plugin library judges it when it installs the plugin.
    auto text = plugins::read_manifest_file(folder->get(), "plugin.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto manifest = protocol::wire::parse_value(*text);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!manifest->is_object()) return support::fail("Plugin manifest must be an object");
    // The marketplace's own description wins. A manifest only fills an empty one, and a
    // description that is not a string is ignored instead of failing.
    if (entry.description.empty()) {
      if (auto d = manifest->find("description"); d != manifest->end() && d->is_string()) {
        entry.description = d->get<std::string>();
      }
    }
    const auto name = manifest->find("name");
    if (name == manifest->end() || !name->is_string()) {
      return support::fail("Plugin manifest name is missing");
    }
    const auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) {
      return support::fail("Plugin manifest version is missing");
    }
    std::optional<std::string> publisher;
    // The author may be a text or an object with a name, so "x" and {"name": "x"} give the same
    // publisher. A missing author, or one of another shape, leaves `publisher` empty and fails
    // below.
    if (auto author = manifest->find("author"); author != manifest->end()) {
      if (author->is_string()) {
        publisher = author->get<std::string>();
      } else if (author->is_object()) {
        if (auto n = author->find("name"); n != author->end() && n->is_string()) {
          publisher = n->get<std::string>();
        }
      }
    }
    if (!publisher) return support::fail("Plugin manifest author is invalid");
    Identity seen{name->get<std::string>(), version->get<std::string>(), std::move(*publisher)};
    // Compares with the manifest read in the earlier pass; version 1.0 in one and 1.1 in the other
    // is enough to fail.
    if (identity && *identity != seen) {
      return support::fail("Plugin manifests declare conflicting identity");
    }
    identity = std::move(seen);
    entry.manifest_formats.emplace_back(word);
  }
  if (!identity) return support::fail("Marketplace entry is not a Plugin");
  if (identity->name != entry.name) {
    return support::fail("Marketplace entry and Plugin manifest names differ");
  }
  // Set only after the names were found equal. The description and the formats were filled during
  // the loop, so a failed call can leave those two changed.
  entry.version = identity->version;
  entry.publisher = identity->publisher;
  return {};
}

// Takes one of two ways after making sure a manifest exists: a plugin.json at the plugin's top is
// left to the plugin library, otherwise the flavour manifests are read here and the digest is
// computed separately. It may write into the snapshot, when the manifest has to come from the
// entry.
Status index_relative(const stdfs::path& snapshot, MarketplacePlugin& entry,
                      const std::string& path) {
  auto relative = safe_relative(path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto root = support::fs::open_directory(snapshot);
  if (!root) return std::unexpected(std::move(root.error()));
  auto plugin_dir = open_tree_directory(root->get(), *relative, false);
  // A directory that could not be opened counts as one without a manifest, so its error is not
  // reported at this point; the entry must then bring a manifest of its own.
  const bool has_manifest =
      plugin_dir && (exists_at(plugin_dir->get(), "plugin.json") ||
                     exists_at(plugin_dir->get(), ".claude-plugin/plugin.json") ||
                     exists_at(plugin_dir->get(), ".codex-plugin/plugin.json"));
  if (!has_manifest) {
    auto manifest = std::move(entry.entry_manifest);
    // Moving out of an optional leaves it engaged with an emptied value, hence the reset. The
    // entry no longer carries its manifest after this, even if a later step fails.
    entry.entry_manifest.reset();
    if (!manifest || !manifest->is_object()) return support::fail("Marketplace entry is not a Plugin");
    // Opened anew because the first attempt may have failed; this time the error is returned.
    plugin_dir = open_tree_directory(root->get(), *relative, true);
    if (!plugin_dir) return std::unexpected(std::move(plugin_dir.error()));
    if (auto written = write_entry_manifest(plugin_dir->get(), std::move(*manifest)); !written) {
      return written;
    }
  }
  // Normalised as text, without touching the disk: "./a" under /s becomes /s/a.
  const auto directory = (snapshot / *relative).lexically_normal();
  // A top-level plugin.json takes precedence, and the flavour folders are then not read here. A
  // manifest just written from the entry lies in .claude-plugin, so it goes on to the flavour
  // reader below.
  if (exists_at(plugin_dir->get(), "plugin.json")) {
    auto services = plugin_services();
    if (!services.inspect_snapshot) {
      return support::fail("plugin library is not available to read the Plugin");
    }
    LibraryPluginSource source;
    source.kind = LibraryPluginSource::Kind::local_directory;
    source.location = path_text(directory);
    auto inspection = services.inspect_snapshot(directory, source);
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    // Checked before any field is copied, so a mismatch leaves the entry's version, publisher,
    // formats and digest as they were.
    if (inspection->name != entry.name) {
      return support::fail("Marketplace entry and Plugin manifest names differ");
    }
    entry.version = inspection->version;
    entry.publisher = inspection->publisher;
    entry.manifest_formats = inspection->manifest_formats;
    entry.content_digest = inspection->content_digest;
    return {};
  }
  if (auto read = read_flavour_manifests(plugin_dir->get(), entry); !read) return read;
  // Staging compares this digest with the library's own: it must be computed by its rules.
  if (const auto services = plugin_services(); services.content_digest) {
    auto digest = services.content_digest(directory);
    if (!digest) return std::unexpected(std::move(digest.error()));
    entry.content_digest = std::move(*digest);
    return {};
  }
  // Reached only when no content_digest callback is installed.
  auto digest = tree_content_digest(directory);
  if (!digest) return std::unexpected(std::move(digest.error()));
  entry.content_digest = std::move(*digest);
  return {};
}

// Needs the installed services, unlike a relative entry with flavour manifests. The plugin is
// inspected in a library opened in a temporary folder, so indexing does not go through a library
// the caller holds.
Status index_external(MarketplacePlugin& entry) {
  auto services = services_for("index the Plugin");
  if (!services) return std::unexpected(std::move(services.error()));
  auto folder =
      capabilities::TemporaryDirectory::create(services->staging_root, "velmor-marketplace-index-");
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Declared after `folder`, so it is destroyed first and the library never outlives its
  // directory.
  auto library = services->open_library(folder->path());
  if (!library) return std::unexpected(std::move(library.error()));
  // Made from the source id and the entry name, so entries of the same name from two marketplaces
  // get different identities.
  const auto identity = "index:" + entry.source_id.to_string() + "/" + entry.name;
  auto inspection = inspect_external_plugin(entry, **library, identity, std::nullopt);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  entry.version = inspection->version;
  entry.publisher = inspection->publisher;
  entry.manifest_formats = inspection->manifest_formats;
  entry.content_digest = inspection->content_digest;
  // Pins the source to what was inspected, so that a later fetch asks for the same thing: a git
  // reference such as a branch becomes the resolved commit, and an npm range ^1.2 found to be
  // 1.4.0 becomes 1.4.0. This has to follow the assignment of entry.version above. The other
  // source kinds have no such field and stay as they are.
  std::visit(
      [&](auto& source) {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, ps::Github> || std::is_same_v<S, ps::Git> ||
                      std::is_same_v<S, ps::GitSubdirectory>) {
          source.reference = inspection->resolved_commit;
        } else if constexpr (std::is_same_v<S, ps::Npm>) {
          source.version = entry.version;
        }
      },
      entry.source);
  return {};
}

}  // namespace

PluginServices plugin_services() {
  std::lock_guard lock(services_mutex);
  return installed_services();
}

// Replaces the whole set at once. Copies taken earlier by plugin_services keep the callbacks they
// had.
void install_plugin_services(PluginServices services) {
  std::lock_guard lock(services_mutex);
  installed_services() = std::move(services);
}

Result<std::string> github_url(std::string_view shorthand) {
  while (shorthand.starts_with("github:")) shorthand.remove_prefix(7);
  // Exactly one slash is required, so "owner/repo" passes while "repo" and "a/b/c" do not. The set
  // has no colon, which keeps any other scheme or a port from slipping into the address.
  const bool allowed =
      std::count(shorthand.begin(), shorthand.end(), '/') == 1 &&
      shorthand.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789-._/") == std::string_view::npos;
  if (!allowed) return support::fail("GitHub Marketplace shorthand is invalid");
  return "https://github.com/" + std::string(shorthand) + ".git";
}

Result<std::string> clone_git(std::string_view address, const std::optional<std::string>& reference,
                              const stdfs::path& destination,
                              capabilities::GitTransports transports) {
  auto commit = capabilities::clone_git_source(address, reference, destination, transports);
  if (!commit) return std::unexpected(std::move(commit.error()));
  std::string lower = *commit;
  // Only A to F are lowered; any other unexpected character stays and makes is_hex40 refuse the
  // commit. Later users can therefore rely on 40 lower-case digits.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  if (!is_hex40(lower)) return support::fail("git returned an invalid commit");
  return lower;
}

// Works in place and stops at the first failure: entries before it are already filled, those after
// it untouched. Without a snapshot root a list may hold external sources only.
Status enrich_plugins(const std::optional<stdfs::path>& snapshot_root,
                      std::vector<MarketplacePlugin>& entries) {
  for (auto& entry : entries) {
    Status indexed;
    if (const auto* relative = std::get_if<ps::Relative>(&entry.source)) {
      if (!snapshot_root) {
        return support::fail("remote Marketplace manifests cannot use relative Plugin sources");
      }
      // `relative` points into entry.source, which index_relative leaves alone while it changes
      // other fields of the same entry.
      indexed = index_relative(*snapshot_root, entry, relative->path);
    } else {
      indexed = index_external(entry);
    }
    if (!indexed) return indexed;
  }
  return {};
}

Result<StagedPluginInspection> inspect_git_plugin(std::string_view location,
                                                  const std::optional<std::string>& reference,
                                                  const std::optional<std::string>& subdirectory,
                                                  PluginLibraryPort& library,
                                                  const std::string& installation_identity,
                                                  const std::optional<std::string>& policy) {
  std::string address(location);
  // Text with neither a scheme nor a "git@" start is taken as the GitHub shorthand; anything else
  // goes to git unchanged and is held to the allowed transports there.
  if (location.find("://") == std::string_view::npos && !location.starts_with("git@")) {
    auto url = github_url(location);
    if (!url) return std::unexpected(std::move(url.error()));
    address = std::move(*url);
  }
  // Staged where the given library stages, not under the root from the shared services, since the
  // caller may bring a library of its own.
  auto folder = capabilities::TemporaryDirectory::create(library.staging_root(),
                                                         "velmor-marketplace-plugin-");
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto& checkout = folder->path();
  // The address comes from a manifest: only https and ssh.
  auto commit = clone_git(address, reference, checkout, capabilities::GitTransports::https_and_ssh);
  if (!commit) return std::unexpected(std::move(commit.error()));
  stdfs::path directory = checkout;
  if (subdirectory) {
    auto relative = safe_relative(*subdirectory);
    if (!relative) return std::unexpected(std::move(relative.error()));
    auto root = support::fs::open_directory(checkout);
    if (!root) return std::unexpected(std::move(root.error()));
    // A link committed in the repository must not lead the inspection out of the clone.
    auto inside = open_tree_directory(root->get(), *relative, false);
    if (!inside) return std::unexpected(std::move(inside.error()));
    // Set only once the walk through the tree has succeeded; without a subdirectory the whole
    // checkout is inspected.
    directory = (checkout / *relative).lexically_normal();
  }
  // Records the expanded address and the resolved commit instead of the reference asked for, so
  // the record names exact content even when the request named a branch or nothing.
  LibraryPluginSource source{LibraryPluginSource::Kind::git, address, *commit,
                             installation_identity, policy};
  // The checkout is removed when `folder` goes out of scope, after the library has returned its
  // inspection.
  return library.inspect_directory(source, directory, *commit);
}

Result<StagedPluginInspection> inspect_external_plugin(const MarketplacePlugin& entry,
                                                       PluginLibraryPort& library,
                                                       const std::string& identity,
                                                       const std::optional<std::string>& policy) {
  // One branch for each kind of source. The last one takes whatever the others do not name, so a
  // new kind needs its own branch above it or it will be treated as a local path.
  return std::visit(
      [&](const auto& source) -> Result<StagedPluginInspection> {
        using S = std::decay_t<decltype(source)>;
        // Nothing here knows the snapshot directory a relative path starts from; enrich_plugins
        // sends such entries to index_relative instead.
        if constexpr (std::is_same_v<S, ps::Relative>) {
          return support::fail("relative Plugin source requires a retained Marketplace snapshot");
        } else if constexpr (std::is_same_v<S, ps::Github>) {
          std::string address = source.repository;
          // The repository field may hold a full https address or the shorthand;
          // inspect_git_plugin receives an address in both cases.
          if (!address.starts_with("https://")) {
            auto url = github_url(address);
            if (!url) return std::unexpected(std::move(url.error()));
            address = std::move(*url);
          }
          return inspect_git_plugin(address, source.reference, std::nullopt, library, identity,
                                    policy);
        } else if constexpr (std::is_same_v<S, ps::Git>) {
          return inspect_git_plugin(source.url, source.reference, std::nullopt, library, identity,
                                    policy);
        } else if constexpr (std::is_same_v<S, ps::GitSubdirectory>) {
          return inspect_git_plugin(source.url, source.reference, source.path, library, identity,
                                    policy);
        } else if constexpr (std::is_same_v<S, ps::Npm>) {
          // Judged before any service is called, so a name or version of another form never
          // reaches the fetch. A missing version is allowed and passed on as such.
          if (!npm_name_allowed(source.package) ||
              (source.version && !npm_version_allowed(*source.version))) {
            return support::fail("Marketplace npm Plugin must name a registry package");
          }
          auto services = services_for("fetch the npm Plugin");
          if (!services) return std::unexpected(std::move(services.error()));
          // services_for has vouched for open_library only.
          if (!services->npm_package_archive) {
            return support::fail("plugin library is not available to fetch the npm Plugin");
          }
          auto archive = services->npm_package_archive(source.package, source.version);
          if (!archive) return std::unexpected(std::move(archive.error()));
          LibraryPluginSource plugin{LibraryPluginSource::Kind::npm, source.package,
                                     source.version, identity, policy};
          // `archive` owns the descriptor and must stay alive until the inspection returns; the
          // same holds for `file` in the next branch.
          return library.inspect_archive(plugin, archive->fd());
        } else if constexpr (std::is_same_v<S, ps::HttpsArchive>) {
          // Written to a private file as it arrives and unpacked from there.
          auto file = capabilities::StagingFile::create(library.staging_root(),
                                                        "velmor-marketplace-archive-");
          if (!file) return std::unexpected(std::move(file.error()));
          if (auto fetched =
                  fetch_https_to_file(source.url, kPluginArchiveLimit,
                                      "Marketplace Plugin archive exceeds the size limit", *file,
                                      std::chrono::seconds(30));
              !fetched) {
            return std::unexpected(std::move(fetched.error()));
          }
          // The location is the address from the entry, even if redirects led the download
          // elsewhere.
          LibraryPluginSource plugin{LibraryPluginSource::Kind::https, source.url, std::nullopt,
                                     identity, policy};
          return library.inspect_archive(plugin, file->fd());
        } else {
          std::error_code ec;
          // Resolves links and relative parts, so the recorded location and the inspected
          // directory are the same absolute path. The path must exist, and the error_code form
          // reports a failure as a Result instead of throwing.
          const auto canonical = stdfs::canonical(source.path, ec);
          if (ec) return support::fail(support::system_error(source.path, ec.value()));
          LibraryPluginSource plugin{LibraryPluginSource::Kind::local_directory,
                                     path_text(canonical), std::nullopt, identity, policy};
          return library.inspect_directory(plugin, canonical, std::nullopt);
        }
      },
      entry.source);
}

}  // namespace velmor::marketplaces
