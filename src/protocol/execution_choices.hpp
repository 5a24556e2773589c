/*
 * Declares plain value records for the engines and models on offer, each tied to its JSON keys by
 * a wire_description. ExecutionChoices holds the other two as lists, so its description builds on
 * theirs.
 */
#pragma once

#include <string>
#include <vector>

#include "protocol/wire.hpp"

namespace velmor::protocol {

// The engines and models a "qor_message" brief offers for choice. The host passes them on and
// checks nothing beyond their shape.
struct EngineChoice {
  std::string engine_protocol;
  std::string display_name;

  friend bool operator==(const EngineChoice&, const EngineChoice&) = default;
  static constexpr auto wire_description() {
    return wire::record<EngineChoice>(
        "EngineChoice", wire::required("engine_protocol", &EngineChoice::engine_protocol),
        wire::required("display_name", &EngineChoice::display_name));
  }
};

// Nothing here limits a list to one default: two entries with is_default true, or none at all, can
// both occur, so code that picks a default must handle each case.
struct ModelChoice {
  std::string id;
  std::string display_name;
  bool is_default = false;  // key `default`; written only when true

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
  static constexpr auto wire_description() {
    return wire::record<ModelChoice>(
        "ModelChoice", wire::required("id", &ModelChoice::id),
        wire::required("display_name", &ModelChoice::display_name),
        wire::defaulted("default", &ModelChoice::is_default, wire::Write::omit_default));
  }
};

struct ExecutionChoices {
  std::vector<EngineChoice> engines;
  std::vector<ModelChoice> models;

  // The lists compare element by element, so the same engines in another order make two values
  // unequal.
  friend bool operator==(const ExecutionChoices&, const ExecutionChoices&) = default;
  static constexpr auto wire_description() {
    return wire::record<ExecutionChoices>("ExecutionChoices",
                                          wire::required("engines", &ExecutionChoices::engines),
                                          wire::required("models", &ExecutionChoices::models));
  }
};

}  // namespace velmor::protocol
