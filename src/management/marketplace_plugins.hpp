#pragma once

// The plugin library as the marketplaces use it: staging fetched plugins as inspections,
// reading plugin directories in place and packing npm packages, over `plugins::PluginLibrary`.

#include <filesystem>

#include "marketplaces/plugin_library_port.hpp"
#include "plugins/plugin_records.hpp"

namespace velmor::management {

// The services the daemon installs with `marketplaces::install_plugin_services` at start-up;
// every temporary directory they make is made in `staging_root` (empty: the system temporary
// directory).
marketplaces::PluginServices marketplace_plugin_services(const std::filesystem::path& staging_root);

// The library's source record of a marketplace source.
plugins::PluginSource library_source(const marketplaces::LibraryPluginSource& source);

}  // namespace velmor::management
