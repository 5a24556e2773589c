#pragma once

// The plugin library as the capability store sees it: attached to the store at start-up, so
// that its report, its connector lookups and the Run skill view know the installed plugins.

#include <filesystem>
#include <memory>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/plugin_catalog.hpp"

namespace velmor::plugins {

// Reads the plugin library at `library` (<capability dir>/library) afresh on every call.
std::shared_ptr<const capabilities::PluginCatalog> library_plugin_catalog(
    std::filesystem::path library);

// Attaches the plugin library of the store's own capability directory to the store.
void attach_plugin_library(capabilities::HostCapabilities& capabilities);

}  // namespace velmor::plugins
