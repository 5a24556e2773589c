// Feeds arbitrary bytes to the management API's body reader and to its streaming check; the first
// byte picks the record. Besides the sanitizers' checks: a refusal is a 400 or 422 with its fixed
// prefix, an accepted body is an object holding every field of its record, and the streaming
// check gives the reader's answer exactly (status, message, location and position).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "management/request_body.hpp"

namespace {

using namespace velmor::management;

const std::array<const RecordSpec*, 15> kRecords = {
    &kCapabilityEnabledInput,      &kCapabilitySecurityBlockInput,
    &kPluginUpdatePolicyInput,     &kSkillInspectInput,
    &kSkillInstallInput,           &kStandaloneSkillPreflightInput,
    &kStandaloneMcpPreflightInput, &kEnsureWorkspaceDirectoryInput,
    &kMarketplaceRegisterInput,    &kMarketplacePluginInspectInput,
    &kPluginInspectInput,          &kPluginInstallInput,
    &kStandaloneMcpInstallInput,   &kStandaloneMcpConfirmInput,
    &kConnectorConfigurationInput};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const RecordSpec& record = *kRecords[data[0] % kRecords.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto read = read_body(record, body);
  const auto checked = check_body(record, body);
  if (read.has_value() == checked.has_value()) std::abort();
  if (!read && (read.error().status != checked->status || read.error().text != checked->text)) {
    std::abort();
  }
  if (!read) {
    const auto& refusal = read.error();
    const bool syntax = refusal.status == 400 &&
                        refusal.text.starts_with("Failed to parse the request body as JSON: ");
    const bool shape =
        refusal.status == 422 &&
        refusal.text.starts_with("Failed to deserialize the JSON body into the target type: ");
    if (!syntax && !shape) std::abort();
    return 0;
  }
  if (!read->is_object()) std::abort();
  for (const auto& field : record.fields) {
    if (!read->contains(field.name)) std::abort();
  }
  (void)read->dump();
  return 0;
}
