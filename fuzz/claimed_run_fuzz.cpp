// Feeds arbitrary bytes to the claimed-Run reader. Whatever reads must write back to a text that
// reads to an equal Run and the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/claim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::protocol;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto run = read_claimed_run(body);
  if (!run) {
    if (run.error().message().empty()) std::abort();
    return 0;
  }
  const std::string text = wire::write_text(*run);
  auto again = read_claimed_run(text);
  if (!again || !(*again == *run) || wire::write_text(*again) != text) std::abort();
  (void)write_run_input_value(run->input);
  if (run->brief_context) {
    if (nlohmann::json::parse(write_brief_text(*run->brief_context)) !=
        write_brief_value(*run->brief_context))
      std::abort();
  }
  return 0;
}
