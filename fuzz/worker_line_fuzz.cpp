// Feeds arbitrary bytes to the Pi worker's line reader. Besides the sanitizers' checks: a refused
// line always carries its position, and an accepted one holds exactly one alternative.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/worker_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = velmor::protocol::WorkerToHostMessage::deserialize(line);
  if (!message) {
    if (message.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (message->message.valueless_by_exception()) std::abort();
  // Reach what an accepted line holds, as the worker adapter would.
  if (auto* ready = std::get_if<velmor::protocol::worker_message::Ready>(&message->message))
    (void)velmor::protocol::engine_catalog(ready->catalog).dump();
  if (auto* trace =
          std::get_if<velmor::protocol::worker_message::TraceEventMessage>(&message->message))
    (void)velmor::protocol::write_trace_event(trace->event).dump();
  return 0;
}
