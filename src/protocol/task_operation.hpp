#pragma once

// A change to a platform Task requested by an agent through the task-operation tool, and the
// server's receipt for it. The host carries these records; it neither checks which members go with
// which operation nor interprets a receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

struct TaskOperationFields {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> acceptance_criteria;
  std::optional<std::string> priority;

  friend bool operator==(const TaskOperationFields&, const TaskOperationFields&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskOperationFields>(
        "TaskOperationFields", wire::optional("title", &TaskOperationFields::title),
        wire::optional("description", &TaskOperationFields::description),
        wire::optional("acceptance_criteria", &TaskOperationFields::acceptance_criteria),
        wire::optional("priority", &TaskOperationFields::priority));
  }
};

struct TaskOperation {
  std::string summary;
  support::Uuid task_id;
  std::int64_t expected_revision = 0;
  std::string operation;
  std::optional<support::Uuid> assigned_agent_id;
  std::optional<std::string> reason;
  std::optional<TaskOperationFields> fields;

  friend bool operator==(const TaskOperation&, const TaskOperation&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskOperation>(
        "TaskOperation", wire::required("summary", &TaskOperation::summary),
        wire::required("task_id", &TaskOperation::task_id),
        wire::required("expected_revision", &TaskOperation::expected_revision),
        wire::required("operation", &TaskOperation::operation),
        wire::optional("assigned_agent_id", &TaskOperation::assigned_agent_id),
        wire::optional("reason", &TaskOperation::reason),
        wire::optional("fields", &TaskOperation::fields));
  }
};

// The task-operation tool's arguments.
struct RunTaskOperationRequest {
  support::Uuid operation_id;
  TaskOperation operation;

  friend bool operator==(const RunTaskOperationRequest&, const RunTaskOperationRequest&) = default;
  static constexpr auto wire_description() {
    return wire::record<RunTaskOperationRequest>(
        "RunTaskOperationRequest",
        wire::required("operation_id", &RunTaskOperationRequest::operation_id),
        wire::required("operation", &RunTaskOperationRequest::operation));
  }
};

inline constexpr wire::UnionInfo kRunTaskOperationReceiptUnion{"RunTaskOperationReceipt",
                                                               "disposition"};

namespace task_operation_receipt {

struct Accepted {
  support::Uuid task_id;
  std::int32_t revision = 0;
  std::string state;

  friend bool operator==(const Accepted&, const Accepted&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Accepted>(kRunTaskOperationReceiptUnion, "Accepted", "accepted",
                                   wire::required("task_id", &Accepted::task_id),
                                   wire::required("revision", &Accepted::revision),
                                   wire::required("state", &Accepted::state));
  }
};

struct Rejected {
  std::string reason;

  friend bool operator==(const Rejected&, const Rejected&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Rejected>(kRunTaskOperationReceiptUnion, "Rejected", "rejected",
                                   wire::required("reason", &Rejected::reason));
  }
};

// Written with `reason` null when there is none.
struct Superseded {
  std::string state;
  std::optional<std::string> reason;

  friend bool operator==(const Superseded&, const Superseded&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Superseded>(
        kRunTaskOperationReceiptUnion, "Superseded", "superseded",
        wire::required("state", &Superseded::state),
        wire::optional("reason", &Superseded::reason, wire::Write::null_when_none));
  }
};

// Variants without members ignore any other key of the object.
struct Conflict {
  friend bool operator==(const Conflict&, const Conflict&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Conflict>(kRunTaskOperationReceiptUnion, "Conflict", "conflict");
  }
};

struct UnknownRun {
  friend bool operator==(const UnknownRun&, const UnknownRun&) = default;
  static constexpr auto wire_description() {
    return wire::variant<UnknownRun>(kRunTaskOperationReceiptUnion, "UnknownRun", "unknown_run");
  }
};

}  // namespace task_operation_receipt

using RunTaskOperationReceipt =
    std::variant<task_operation_receipt::Accepted, task_operation_receipt::Rejected,
                 task_operation_receipt::Superseded, task_operation_receipt::Conflict,
                 task_operation_receipt::UnknownRun>;

// Reads the tool's arguments (a JSON value the MCP layer parsed). First fault, no position. Pure.
support::Result<RunTaskOperationRequest> read_task_operation_request(const nlohmann::json& value);

// The operation as a JSON object: optional members only when present. Never fails.
nlohmann::json write_task_operation(const TaskOperation& operation);

// Reads a receipt from the bytes of the task-operations response body. Errors end with the
// position. Pure.
support::Result<RunTaskOperationReceipt> read_task_operation_receipt(std::string_view body);

// The receipt as a JSON object: "disposition" and the variant's members. Never fails.
nlohmann::json write_task_operation_receipt(const RunTaskOperationReceipt& receipt);

}  // namespace velmor::protocol
