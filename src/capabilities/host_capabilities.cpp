#include "capabilities/host_capabilities.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "capabilities/installation_store.hpp"
#include "capabilities/store_files.hpp"
#include "support/fs.hpp"

namespace velmor::capabilities {

namespace fs = std::filesystem;

namespace {

support::Status make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return support::fail(support::system_error(dir.string(), ec.value()));
  return {};
}

}  // namespace

support::Result<std::shared_ptr<HostCapabilities>> HostCapabilities::open(const fs::path& root) {
  if (auto created = support::fs::create_directories(root); !created) {
    return std::unexpected(created.error());
  }
  if (::chmod(root.c_str(), 0700) != 0) {
    return support::fail(support::system_error(root.string(), errno));
  }
  for (const auto& dir : {root / "directories", root / "library", root / "library" / "releases"}) {
    if (auto created = make_directory(dir); !created) return std::unexpected(created.error());
  }
  if (auto store = PackageInstallationStore::open(root / "library"); !store) {
    return std::unexpected(store.error());
  }
  // Nothing writes here yet: what an interrupted write left behind can go.
  for (const auto& dir :
       {root / "directories", root / "library" / "releases", root / "library" / "objects",
        root / "library" / "installations", root / "library" / "inspections"}) {
    if (auto swept = sweep_temporary_files(dir); !swept) return std::unexpected(swept.error());
  }
  return std::make_shared<HostCapabilities>(root);
}

support::Result<nlohmann::json> HostCapabilities::capability_report() const {
  // Not filled in yet: every member is empty.
  return nlohmann::json{{"directory_bindings", nlohmann::json::array()},
                        {"plugins", nlohmann::json::array()},
                        {"standalone_mcp_connectors", nlohmann::json::array()},
                        {"standalone_skills", nlohmann::json::array()}};
}

}  // namespace velmor::capabilities
