// Feeds arbitrary bytes, as the tools/list results of an MCP connector (one JSON text per line,
// page after page while each names a next one), to the check of its Tool declarations. Besides
// the sanitizers' checks: the tools kept keep every rule and bound of a listing, and each can be
// stored as a release stores its tools, read back as it was, and digested to the same digest.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/canonical_json.hpp"
#include "capabilities/release_store.hpp"
#include "plugins/mcp_discovery.hpp"
#include "protocol/wire.hpp"

namespace capabilities = velmor::capabilities;
namespace plugins = velmor::plugins;
namespace wire = velmor::protocol::wire;
using nlohmann::json;

namespace {

bool lower_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// A release record's tools as they are stored, and read back through the strict reader.
struct StoredTools {
  std::vector<capabilities::StoredMcpTool> tools;
  static constexpr auto wire_description() {
    return wire::record<StoredTools>("StoredTools", wire::required("tools", &StoredTools::tools));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pages(reinterpret_cast<const char*>(data), size);
  plugins::ToolListCheck check;
  bool listed = false;
  while (!pages.empty()) {
    const auto newline = pages.find('\n');
    const auto line = pages.substr(0, newline);
    pages = newline == std::string_view::npos ? std::string_view() : pages.substr(newline + 1);
    const auto page = wire::parse_value(line);
    if (!page) return 0;  // the response itself was unreadable
    const auto next = check.add_page(*page);
    if (!next) return 0;  // the listing failed
    if (next->is_null()) {
      listed = true;
      break;
    }
    if (!next->is_string()) std::abort();
  }
  if (!listed) return 0;
  auto tools = check.take();
  if (!tools) {
    if (tools.error().full() != "MCP connector Tool declaration is invalid") std::abort();
    return 0;
  }
  if (tools->size() > 1024) std::abort();
  std::set<std::string> names;
  std::size_t kept = 0;
  StoredTools stored;
  for (const auto& tool : *tools) {
    if (tool.name.empty() || tool.name.size() > 128 || !names.insert(tool.name).second)
      std::abort();
    if (tool.description.size() > 2048 || !tool.input_schema.is_object()) std::abort();
    if (!lower_hex(tool.input_schema_digest) ||
        tool.input_schema_digest != plugins::input_schema_digest(tool.input_schema)) {
      std::abort();
    }
    std::string canonical;
    capabilities::canonical_json_bytes(tool.input_schema, canonical);
    kept += tool.name.size() + tool.description.size() + canonical.size();
    stored.tools.push_back(
        {tool.name, tool.name, tool.description, tool.input_schema, tool.input_schema_digest});
  }
  if (kept > 2 * 1024 * 1024) std::abort();
  const auto reread = wire::read_text<StoredTools>(wire::write_text(stored));
  if (!reread || reread->tools.size() != stored.tools.size()) std::abort();
  for (std::size_t i = 0; i < stored.tools.size(); ++i) {
    const auto& again = reread->tools[i];
    if (again.name != stored.tools[i].name || again.description != stored.tools[i].description ||
        again.input_schema != stored.tools[i].input_schema ||
        plugins::input_schema_digest(again.input_schema) != again.input_schema_digest) {
      std::abort();
    }
  }
  return 0;
}
