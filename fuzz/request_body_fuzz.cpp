// Feeds arbitrary bytes to the management API's body judge, in both of its modes, and to the
// reader written apart from it (request_body_oracle.cpp); the first byte picks the record.
// Besides the sanitizers' checks: the judge answers as the oracle does (status, message, location
// and position of a refusal; the record built from an accepted body), a refusal is a 400 or 422
// with its fixed prefix, and an accepted body is an object holding every field of its record.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "management/request_body.hpp"
#include "request_body_oracle.hpp"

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

bool same(const Rejection& a, const Rejection& b) {
  return a.status == b.status && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const RecordSpec& record = *kRecords[data[0] % kRecords.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto expected = oracle::read_body(record, body);
  const auto read = read_body(record, body);
  const auto checked = check_body(record, body);
  if (read.has_value() != expected.has_value()) std::abort();
  if (checked.has_value() == expected.has_value()) std::abort();
  if (!expected) {
    const auto& refusal = expected.error();
    if (!same(read.error(), refusal) || !same(*checked, refusal)) std::abort();
    const bool syntax = refusal.status == 400 &&
                        refusal.text.starts_with("Failed to parse the request body as JSON: ");
    const bool shape =
        refusal.status == 422 &&
        refusal.text.starts_with("Failed to deserialize the JSON body into the target type: ");
    if (!syntax && !shape) std::abort();
    return 0;
  }
  if (*read != *expected) std::abort();
  if (!read->is_object()) std::abort();
  for (const auto& field : record.fields) {
    if (!read->contains(field.name)) std::abort();
  }
  (void)read->dump();
  return 0;
}
