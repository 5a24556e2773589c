#pragma once

// The result of a Run as the host states it once (`TerminalCandidate`, written only) and the
// server's answer to it (`TerminalReceipt`, read only).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/run_failure.hpp"
#include "protocol/wire.hpp"

namespace velmor::protocol {

inline constexpr wire::UnionInfo kTerminalCandidateUnion{"TerminalCandidate", "kind"};

namespace terminal_candidate {

struct Text {
  std::string body;

  friend bool operator==(const Text&, const Text&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Text>(kTerminalCandidateUnion, "Text", "text",
                               wire::required("body", &Text::body));
  }
};

struct StructuredResult {
  std::string name;
  nlohmann::json payload;  // null is written as null
  std::optional<std::string> body;

  friend bool operator==(const StructuredResult&, const StructuredResult&) = default;
  static constexpr auto wire_description() {
    return wire::variant<StructuredResult>(kTerminalCandidateUnion, "StructuredResult",
                                           "structured_result",
                                           wire::required("name", &StructuredResult::name),
                                           wire::required("payload", &StructuredResult::payload),
                                           wire::optional("body", &StructuredResult::body));
  }
};

struct Failed {
  RunFailureReason reason = RunFailureReason::engine_failed;

  friend bool operator==(const Failed&, const Failed&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Failed>(kTerminalCandidateUnion, "Failed", "failed",
                                 wire::required("reason", &Failed::reason));
  }
};

}  // namespace terminal_candidate

using TerminalCandidate =
    std::variant<terminal_candidate::Text, terminal_candidate::StructuredResult,
                 terminal_candidate::Failed>;

// The candidate as a JSON object: "kind" and the variant's members; an absent body is left out.
// Never fails.
nlohmann::json write_terminal_candidate(const TerminalCandidate& candidate);

inline constexpr wire::UnionInfo kTerminalReceiptUnion{"TerminalReceipt", "disposition"};

namespace terminal_receipt {

// Variants without members ignore any other key of the object.
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Accepted>(kTerminalReceiptUnion, "Accepted", "accepted");
  }
};

struct Rejected {
  std::string reason;

  friend bool operator==(const Rejected&, const Rejected&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Rejected>(kTerminalReceiptUnion, "Rejected", "rejected",
                                   wire::required("reason", &Rejected::reason));
  }
};

struct Superseded {
  std::string state;
  std::optional<std::string> reason;

  friend bool operator==(const Superseded&, const Superseded&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Superseded>(kTerminalReceiptUnion, "Superseded", "superseded",
                                     wire::required("state", &Superseded::state),
                                     wire::optional("reason", &Superseded::reason));
  }
};

struct Conflict {
  friend bool operator==(const Conflict&, const Conflict&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Conflict>(kTerminalReceiptUnion, "Conflict", "conflict");
  }
};

struct UnknownRun {
  friend bool operator==(const UnknownRun&, const UnknownRun&) = default;
  static constexpr auto wire_description() {
    return wire::variant<UnknownRun>(kTerminalReceiptUnion, "UnknownRun", "unknown_run");
  }
};

}  // namespace terminal_receipt

using TerminalReceipt = std::variant<terminal_receipt::Accepted, terminal_receipt::Rejected,
                                     terminal_receipt::Superseded, terminal_receipt::Conflict,
                                     terminal_receipt::UnknownRun>;

// Reads the receipt from the bytes of a terminal POST's response body: one JSON object with
// optional whitespace around it. Errors end with " at line L column C". Pure.
support::Result<TerminalReceipt> read_terminal_receipt(std::string_view body);

}  // namespace velmor::protocol
