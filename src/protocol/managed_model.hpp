#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"

namespace velmor::protocol {

// The limits under which a managed model is used.
struct ManagedModelExecution {
  std::string api;
  std::uint32_t context_window = 0;
  std::uint32_t max_output_tokens = 0;
  std::vector<std::string> input_modalities;
  bool supports_tool_calls = false;

  // True only for api "anthropic-messages", a non-zero context window, 1 <= max_output_tokens <=
  // context_window, tool calls supported, and modalities "text", "text"+"image" or "image"+"text".
  bool is_valid() const;

  friend bool operator==(const ManagedModelExecution&, const ManagedModelExecution&) = default;
  static constexpr auto wire_description() {
    return wire::record<ManagedModelExecution>(
        "ManagedModelExecution", wire::required("api", &ManagedModelExecution::api),
        wire::required("context_window", &ManagedModelExecution::context_window),
        wire::required("max_output_tokens", &ManagedModelExecution::max_output_tokens),
        wire::required("input_modalities", &ManagedModelExecution::input_modalities),
        wire::required("supports_tool_calls", &ManagedModelExecution::supports_tool_calls));
  }
};

// The model the platform resolved for a Run.
struct ManagedModelDescriptor {
  std::string id;
  ManagedModelExecution execution;

  // True only when `id` is 1 to 256 UTF-8 bytes, has no Unicode white space at either end, holds
  // no character below U+0020 or in U+007F..U+009F, and `execution` is valid.
  bool is_valid() const;

  friend bool operator==(const ManagedModelDescriptor&, const ManagedModelDescriptor&) = default;
  static constexpr auto wire_description() {
    return wire::record<ManagedModelDescriptor>(
        "ManagedModelDescriptor", wire::required("id", &ManagedModelDescriptor::id),
        wire::required("execution", &ManagedModelDescriptor::execution));
  }
};

// The provider access issued for one Run. `bearer` is a secret: never log or show this record.
struct ManagedProviderAccess {
  std::string base_url;
  std::string bearer;

  friend bool operator==(const ManagedProviderAccess&, const ManagedProviderAccess&) = default;
  static constexpr auto wire_description() {
    return wire::record<ManagedProviderAccess>(
        "ManagedProviderAccess", wire::required("base_url", &ManagedProviderAccess::base_url),
        wire::required("bearer", &ManagedProviderAccess::bearer));
  }
};

// A structured result the agent may return instead of plain text.
struct EnabledStructuredResult {
  std::string name;
  std::string description;
  nlohmann::json schema;  // free value, passed on unchanged; null is a value
  std::uint32_t max_payload_bytes = 0;
  bool accepts_reply = false;  // written only when true

  friend bool operator==(const EnabledStructuredResult&, const EnabledStructuredResult&) = default;
  static constexpr auto wire_description() {
    return wire::record<EnabledStructuredResult>(
        "EnabledStructuredResult", wire::required("name", &EnabledStructuredResult::name),
        wire::required("description", &EnabledStructuredResult::description),
        wire::required("schema", &EnabledStructuredResult::schema),
        wire::required("max_payload_bytes", &EnabledStructuredResult::max_payload_bytes),
        wire::defaulted("accepts_reply", &EnabledStructuredResult::accepts_reply,
                        wire::Write::omit_default));
  }
};

// The five keys, always (the start message's `model_execution`).
nlohmann::json write_model_execution_value(const ManagedModelExecution& execution);
// The Run's list as one JSON value (the start message) or one compact JSON array (instructions).
nlohmann::json write_structured_results_value(const std::vector<EnabledStructuredResult>& list);
std::string write_structured_results_text(const std::vector<EnabledStructuredResult>& list);

}  // namespace velmor::protocol
