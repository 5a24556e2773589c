#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

enum class RunInputRole { member, agent };
constexpr auto wire_enum(RunInputRole) {
  return wire::enumeration<RunInputRole>("RunInputRole", "member", "agent");
}

// A file attached to a message. The reader checks no relation to the message and allows a
// negative size; the run loop refuses such an attachment before any download.
struct RunInputAttachment {
  support::Uuid attachment_id;
  support::Uuid message_id;
  std::string name;
  std::string media_type;
  std::int64_t size_bytes = 0;
  std::string content_digest;

  friend bool operator==(const RunInputAttachment&, const RunInputAttachment&) = default;
  static constexpr auto wire_description() {
    return wire::record<RunInputAttachment>(
        "RunInputAttachment", wire::required("attachment_id", &RunInputAttachment::attachment_id),
        wire::required("message_id", &RunInputAttachment::message_id),
        wire::required("name", &RunInputAttachment::name),
        wire::required("media_type", &RunInputAttachment::media_type),
        wire::required("size_bytes", &RunInputAttachment::size_bytes),
        wire::required("content_digest", &RunInputAttachment::content_digest));
  }
};

struct RunInputMessage {
  support::Uuid message_id;
  std::optional<support::Uuid> producing_run_id;
  RunInputRole role = RunInputRole::member;
  std::string body;
  std::vector<RunInputAttachment> attachments;  // absent: empty; always written

  friend bool operator==(const RunInputMessage&, const RunInputMessage&) = default;
  static constexpr auto wire_description() {
    return wire::record<RunInputMessage>(
        "RunInputMessage", wire::required("message_id", &RunInputMessage::message_id),
        wire::optional("producing_run_id", &RunInputMessage::producing_run_id),
        wire::required("role", &RunInputMessage::role),
        wire::required("body", &RunInputMessage::body),
        wire::defaulted("attachments", &RunInputMessage::attachments));
  }
};

struct TaskContinuationComment {
  support::Uuid comment_id;
  std::string body;

  friend bool operator==(const TaskContinuationComment&, const TaskContinuationComment&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskContinuationComment>(
        "TaskContinuationComment",
        wire::required("comment_id", &TaskContinuationComment::comment_id),
        wire::required("body", &TaskContinuationComment::body));
  }
};

inline constexpr wire::UnionInfo kRunInputUnion{"RunInput", "kind"};

// "messages": the conversation given to the Run; `directive_message_ids` are the ones it answers.
struct RunInputMessages {
  std::vector<RunInputMessage> messages;
  std::vector<support::Uuid> directive_message_ids;

  friend bool operator==(const RunInputMessages&, const RunInputMessages&) = default;
  static constexpr auto wire_description() {
    return wire::variant<RunInputMessages>(
        kRunInputUnion, "Messages", "messages",
        wire::required("messages", &RunInputMessages::messages),
        wire::required("directive_message_ids", &RunInputMessages::directive_message_ids));
  }
};

// "task": a task by id and text, with the comment it continues from, when there is one.
struct RunInputTask {
  support::Uuid task_id;
  std::string body;
  std::optional<TaskContinuationComment> continuation_comment;

  friend bool operator==(const RunInputTask&, const RunInputTask&) = default;
  static constexpr auto wire_description() {
    return wire::variant<RunInputTask>(
        kRunInputUnion, "Task", "task", wire::required("task_id", &RunInputTask::task_id),
        wire::required("body", &RunInputTask::body),
        wire::optional("continuation_comment", &RunInputTask::continuation_comment));
  }
};

using RunInput = std::variant<RunInputMessages, RunInputTask>;

// The value form that the engines receive (there is no text form of the input).
nlohmann::json write_run_input_value(const RunInput& input);

}  // namespace velmor::protocol
