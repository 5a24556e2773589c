/*
 * Models the worker's messages as plain structs, each paired with a constexpr wire description
 * that binds JSON member names to struct members. The description is the link between the two, so
 * a new field has to be declared in the struct and listed there as well. Reading a line selects an
 * alternative by its tag and yields a WorkerToHostMessage around a variant. Every alternative
 * carries protocol_version and request_id; the types here hold those values but do not compare
 * them with expected ones.
 */
#pragma once

// Messages of the Pi worker to the host, one JSON object per line of its standard output, tagged
// by "message_type"; and the artifact declarations that engines attach to their results. The host
// only reads these records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/engine_catalog.hpp"
#include "protocol/run_failure.hpp"
#include "protocol/trace_event.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// One output file that a Run declares: the name it is reported under and the path the engine gave.
struct ArtifactDeclaration {
  std::string name;
  // Kept as text, so equality is by characters: "out/a.txt" and "./out/a.txt" are different paths
  // here even if they lead to the same file.
  std::string path;

  friend bool operator==(const ArtifactDeclaration&, const ArtifactDeclaration&) = default;
  // The quoted names are the JSON spelling and the member pointers the C++ side; renaming a member
  // leaves the protocol alone, while changing a quoted name changes what is read.
  static constexpr auto wire_description() {
    return wire::record<ArtifactDeclaration>("ArtifactDeclaration",
                                             wire::required("name", &ArtifactDeclaration::name),
                                             wire::required("path", &ArtifactDeclaration::path));
  }
};

// Shared by the descriptions of all the alternatives, so that they agree on one union name and one
// tag member. A message type added to the variant needs a description built on this same constant.
inline constexpr wire::UnionInfo kWorkerToHostMessageUnion{"WorkerToHostMessage", "message_type"};

namespace worker_message {

// The one alternative without a run_id: it answers a request with a catalog and belongs to no Run,
// so code that routes messages by Run must handle it separately.
struct Ready {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::vector<WorkerCatalogEntry> catalog;

  friend bool operator==(const Ready&, const Ready&) = default;
  static constexpr auto wire_description() {
    // The third argument is the tag value: a line whose message_type is "ready" is read as this
    // struct. The tag itself has no member here, because the variant's active alternative already
    // records it.
    return wire::variant<Ready>(kWorkerToHostMessageUnion, "Ready", "ready",
                                wire::required("protocol_version", &Ready::protocol_version),
                                wire::required("request_id", &Ready::request_id),
                                wire::required("catalog", &Ready::catalog));
  }
};

struct Progress {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  RunProgressStage stage = RunProgressStage::preparing;
  // An empty optional means no tool was named, which differs from a present but empty string, also
  // under operator==.
  std::optional<std::string> tool_name;

  friend bool operator==(const Progress&, const Progress&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Progress>(kWorkerToHostMessageUnion, "Progress", "progress",
                                   wire::required("protocol_version", &Progress::protocol_version),
                                   wire::required("request_id", &Progress::request_id),
                                   wire::required("run_id", &Progress::run_id),
                                   wire::required("stage", &Progress::stage),
                                   wire::optional("tool_name", &Progress::tool_name));
  }
};

struct AssistantTextDelta {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  // Unlike request_id and run_id, which are plain strings, this one is typed as a UUID when
  // present. Code that groups deltas by message must also handle the empty case.
  std::optional<support::Uuid> message_id;
  std::string delta;

  friend bool operator==(const AssistantTextDelta&, const AssistantTextDelta&) = default;
  static constexpr auto wire_description() {
    return wire::variant<AssistantTextDelta>(
        kWorkerToHostMessageUnion, "AssistantTextDelta", "assistant_text_delta",
        wire::required("protocol_version", &AssistantTextDelta::protocol_version),
        wire::required("request_id", &AssistantTextDelta::request_id),
        wire::required("run_id", &AssistantTextDelta::run_id),
        wire::optional("message_id", &AssistantTextDelta::message_id),
        wire::required("delta", &AssistantTextDelta::delta));
  }
};

// Five separate counts with no total. Nothing here states whether one count includes another, so
// check that before adding them; sums are unsigned 64-bit and wrap on overflow.
struct Usage {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  std::uint64_t uncached_input = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Usage>(
        kWorkerToHostMessageUnion, "Usage", "usage",
        wire::required("protocol_version", &Usage::protocol_version),
        wire::required("request_id", &Usage::request_id), wire::required("run_id", &Usage::run_id),
        wire::required("uncached_input", &Usage::uncached_input),
        wire::required("cache_read", &Usage::cache_read),
        wire::required("cache_write", &Usage::cache_write),
        wire::required("output", &Usage::output), wire::required("reasoning", &Usage::reasoning));
  }
};

struct Completed {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  // Required here, whereas StructuredResult has an optional body because its result proper is the
  // payload.
  std::string body;
  // Described as defaulted, not required. A plain vector has no absent state, so a consumer cannot
  // tell an omitted list from an empty one.
  std::vector<ArtifactDeclaration> artifacts;

  friend bool operator==(const Completed&, const Completed&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Completed>(
        kWorkerToHostMessageUnion, "Completed", "completed",
        wire::required("protocol_version", &Completed::protocol_version),
        wire::required("request_id", &Completed::request_id),
        wire::required("run_id", &Completed::run_id), wire::required("body", &Completed::body),
        wire::defaulted("artifacts", &Completed::artifacts));
  }
};

struct StructuredResult {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  std::string name;
  // Since null is a legal payload, is_null() does not show that the payload was missing. Equality
  // follows the JSON library: object member order is ignored, and 1 equals 1.0.
  nlohmann::json payload;  // any JSON value, null included
  std::optional<std::string> body;
  std::vector<ArtifactDeclaration> artifacts;

  friend bool operator==(const StructuredResult&, const StructuredResult&) = default;
  static constexpr auto wire_description() {
    return wire::variant<StructuredResult>(
        kWorkerToHostMessageUnion, "StructuredResult", "structured_result",
        wire::required("protocol_version", &StructuredResult::protocol_version),
        wire::required("request_id", &StructuredResult::request_id),
        wire::required("run_id", &StructuredResult::run_id),
        wire::required("name", &StructuredResult::name),
        wire::required("payload", &StructuredResult::payload),
        wire::optional("body", &StructuredResult::body),
        wire::defaulted("artifacts", &StructuredResult::artifacts));
  }
};

struct Failed {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  // As with the stage of Progress, this is just a defined starting value; the description requires
  // a reason, so engine_failed should not be read as "none given".
  RunFailureReason reason = RunFailureReason::engine_failed;
  std::string summary;

  friend bool operator==(const Failed&, const Failed&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Failed>(kWorkerToHostMessageUnion, "Failed", "failed",
                                 wire::required("protocol_version", &Failed::protocol_version),
                                 wire::required("request_id", &Failed::request_id),
                                 wire::required("run_id", &Failed::run_id),
                                 wire::required("reason", &Failed::reason),
                                 wire::required("summary", &Failed::summary));
  }
};

// The wire name is "TraceEvent" and the tag "trace_event", while the struct has a longer name that
// keeps it apart from the TraceEvent it wraps. The wrapper adds the request and Run the event
// belongs to.
struct TraceEventMessage {
  std::uint8_t protocol_version = 0;
  std::string request_id;
  std::string run_id;
  TraceEvent event;

  friend bool operator==(const TraceEventMessage&, const TraceEventMessage&) = default;
  static constexpr auto wire_description() {
    return wire::variant<TraceEventMessage>(
        kWorkerToHostMessageUnion, "TraceEvent", "trace_event",
        wire::required("protocol_version", &TraceEventMessage::protocol_version),
        wire::required("request_id", &TraceEventMessage::request_id),
        wire::required("run_id", &TraceEventMessage::run_id),
        wire::required("event", &TraceEventMessage::event));
  }
};

}  // namespace worker_message

// One line of the Pi worker, as one of the eight alternatives.
struct WorkerToHostMessage {
  using Alternatives = std::variant<worker_message::Ready, worker_message::Progress,
                                    worker_message::AssistantTextDelta, worker_message::Usage,
                                    worker_message::Completed, worker_message::StructuredResult,
                                    worker_message::Failed, worker_message::TraceEventMessage>;
  // A default-constructed object holds a Ready, the first alternative, so reordering the list
  // changes that default and the variant's index values.
  Alternatives message;

  // Reads one line (already trimmed by the caller): strict JSON holding exactly one object. The
  // error is the first fault in the reader's wording, followed by " at line L column C". Pure.
  static support::Result<WorkerToHostMessage> deserialize(std::string_view line);

  // Compares the active alternative first, then its members: a Progress and a Failed with the same
  // ids are unequal.
  friend bool operator==(const WorkerToHostMessage&, const WorkerToHostMessage&) = default;
};

// Reads a list of artifact declarations from a JSON value the caller already parsed (the
// `artifacts` member of an engine's structured-result envelope). The first fault refuses the list.
support::Result<std::vector<ArtifactDeclaration>> read_artifact_declarations(
    const nlohmann::json& value);

}  // namespace velmor::protocol
