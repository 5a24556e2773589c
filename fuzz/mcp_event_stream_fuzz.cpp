// Feeds arbitrary bytes, as the body of an event stream an MCP connector answers a POST with, to
// the splitting of the stream into its events' data. Besides the sanitizers' checks: the events
// are those of a plain reading of the stream line by line (the reading of event streams, but a
// last event needs no blank line), and stopping after any event gives the events before it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mcp_discovery.hpp"

namespace plugins = velmor::plugins;

namespace {

// The independent reading: split into lines first, then read each line's field.
std::vector<std::string> plain_reading(std::string_view stream) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != '\r' && stream[i] != '\n') continue;
    lines.push_back(stream.substr(start, i - start));
    if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(stream.substr(start));
  std::vector<std::string> events;
  std::string buffer;
  for (const auto line : lines) {
    if (line.empty()) {
      if (!buffer.empty()) events.push_back(buffer.substr(0, buffer.size() - 1));
      buffer.clear();
      continue;
    }
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") (buffer += value) += '\n';
  }
  if (!buffer.empty()) events.push_back(buffer.substr(0, buffer.size() - 1));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> events;
  plugins::for_each_event_data(stream, [&](std::string_view event) {
    events.emplace_back(event);
    return true;
  });
  if (events != plain_reading(stream)) std::abort();
  if (events.empty()) return 0;
  const std::size_t stop_after = size % events.size() + 1;
  std::size_t seen = 0;
  plugins::for_each_event_data(stream, [&](std::string_view event) {
    if (seen >= stop_after || event != events[seen]) std::abort();
    return ++seen < stop_after;
  });
  if (seen != stop_after) std::abort();
  return 0;
}
