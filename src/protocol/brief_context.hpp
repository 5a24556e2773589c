/*
 * Describes the five kinds of brief as plain structs, each with a `wire_description` that ties
 * JSON keys to members. The wire templates use these descriptions in both directions: a brief
 * arrives inside a ClaimedRun through `read_claimed_run` and leaves through `write_brief_value` or
 * `write_brief_text`. Nested records are declared before the records that hold them by value, and
 * the tagged alternatives come last. RunBriefContext joins those alternatives, and `kind` tells
 * which one a JSON object holds. A new member also needs an entry in its `wire_description`,
 * because nothing else connects it to the JSON.
 */
#pragma once

// The brief of a claimed Run: why the agent runs. The host passes every brief on to the engine
// (value form in the Pi worker's start message, text form in the command-line engines' prompt)
// and decides only one thing from it: a "qor_message" brief calls for the platform tools.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/agent_rosters.hpp"
#include "protocol/execution_choices.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// ----- Conversation briefs

struct ChannelAgentMention {
  support::Uuid agent_id;
  std::string display_name;
  // The key is required, so the initializer covers objects built in C++ and is no fallback for a
  // JSON object without `current`.
  bool current = false;

  friend bool operator==(const ChannelAgentMention&, const ChannelAgentMention&) = default;
  static constexpr auto wire_description() {
    return wire::record<ChannelAgentMention>(
        "ChannelAgentMention", wire::required("agent_id", &ChannelAgentMention::agent_id),
        wire::required("display_name", &ChannelAgentMention::display_name),
        wire::required("current", &ChannelAgentMention::current));
  }
};

// A Task that the conversation refers to, frozen when the brief was made.
struct ReferencedTaskBrief {
  support::Uuid task_id;
  std::int64_t task_number = 0;
  std::string title;
  std::string description;
  // Plain text rather than an enum, so a state name unknown to the host still reads; the same goes
  // for `latest_run_state`.
  std::string state;
  // Not optional, here and in TaskAggregationChild: neither record has a way to express a task
  // without an assigned agent.
  support::Uuid assigned_agent_id;
  std::vector<std::string> acceptance_criteria;
  // A missing key leaves this at 0, so a 0 does not prove that the server sent a revision.
  std::int64_t revision = 0;
  std::optional<std::string> latest_run_state;
  std::optional<std::string> result_summary;
  // A missing key leaves this false, so the permission has to be stated in the JSON.
  bool operation_allowed = false;

  friend bool operator==(const ReferencedTaskBrief&, const ReferencedTaskBrief&) = default;
  static constexpr auto wire_description() {
    using R = ReferencedTaskBrief;
    // `revision` and `operation_allowed` are defaulted without `omit_default`, unlike
    // `referenced_tasks` in the message briefs, so this description does not ask for 0 or false to
    // be left out on writing.
    return wire::record<R>(
        "ReferencedTaskBrief", wire::required("task_id", &R::task_id),
        wire::required("task_number", &R::task_number), wire::required("title", &R::title),
        wire::required("description", &R::description), wire::required("state", &R::state),
        wire::required("assigned_agent_id", &R::assigned_agent_id),
        wire::required("acceptance_criteria", &R::acceptance_criteria),
        wire::defaulted("revision", &R::revision),
        wire::optional("latest_run_state", &R::latest_run_state),
        wire::optional("result_summary", &R::result_summary),
        wire::defaulted("operation_allowed", &R::operation_allowed));
  }
};

// ----- Task briefs

struct TaskCommentBrief {
  support::Uuid comment_id;
  // Both ids are optional and nothing in this record ties them together, so code that reads a
  // comment has to cope with neither or both being set.
  std::optional<support::Uuid> member_id;
  std::optional<support::Uuid> agent_id;
  std::string body;

  friend bool operator==(const TaskCommentBrief&, const TaskCommentBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskCommentBrief>(
        "TaskCommentBrief", wire::required("comment_id", &TaskCommentBrief::comment_id),
        wire::optional("member_id", &TaskCommentBrief::member_id),
        wire::optional("agent_id", &TaskCommentBrief::agent_id),
        wire::required("body", &TaskCommentBrief::body));
  }
};

// The verdict on one criterion. It carries neither the criterion's text nor an index, so its
// position in `criteria` is the only link this record offers; reordering or filtering that vector
// loses it.
struct TaskAssessmentCriterionBrief {
  bool satisfied = false;
  std::string evidence;

  friend bool operator==(const TaskAssessmentCriterionBrief&,
                         const TaskAssessmentCriterionBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskAssessmentCriterionBrief>(
        "TaskAssessmentCriterionBrief",
        wire::required("satisfied", &TaskAssessmentCriterionBrief::satisfied),
        wire::required("evidence", &TaskAssessmentCriterionBrief::evidence));
  }
};

struct TaskAssessmentBrief {
  support::Uuid run_id;
  support::Uuid agent_id;
  std::string summary;
  std::vector<TaskAssessmentCriterionBrief> criteria;

  friend bool operator==(const TaskAssessmentBrief&, const TaskAssessmentBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskAssessmentBrief>(
        "TaskAssessmentBrief", wire::required("run_id", &TaskAssessmentBrief::run_id),
        wire::required("agent_id", &TaskAssessmentBrief::agent_id),
        wire::required("summary", &TaskAssessmentBrief::summary),
        wire::required("criteria", &TaskAssessmentBrief::criteria));
  }
};

// Holds no assessment and no further parent, which limits a handoff to one level up. With task C
// under B and B under A, the brief of C can carry the comments of B but has no place for those of
// A.
struct ParentTaskHandoffBrief {
  support::Uuid task_id;
  std::string title;
  std::vector<TaskCommentBrief> comments;

  friend bool operator==(const ParentTaskHandoffBrief&, const ParentTaskHandoffBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<ParentTaskHandoffBrief>(
        "ParentTaskHandoffBrief", wire::required("task_id", &ParentTaskHandoffBrief::task_id),
        wire::required("title", &ParentTaskHandoffBrief::title),
        wire::required("comments", &ParentTaskHandoffBrief::comments));
  }
};

// What earlier work left on a task.
struct TaskHandoffBrief {
  std::vector<TaskCommentBrief> comments;
  std::optional<TaskAssessmentBrief> latest_assessment;
  std::optional<ParentTaskHandoffBrief> parent_task;

  friend bool operator==(const TaskHandoffBrief&, const TaskHandoffBrief&) = default;
  static constexpr auto wire_description() {
    // Only `comments` is required, and it may be an empty array: {"comments":[]} is the smallest
    // handoff.
    return wire::record<TaskHandoffBrief>(
        "TaskHandoffBrief", wire::required("comments", &TaskHandoffBrief::comments),
        wire::optional("latest_assessment", &TaskHandoffBrief::latest_assessment),
        wire::optional("parent_task", &TaskHandoffBrief::parent_task));
  }
};

// Has the members of TaskDelegationBrief except `task_id`, so code that handles this brief cannot
// learn the task's id from it.
struct QorTaskBrief {
  std::string title;
  std::string description;
  std::vector<std::string> acceptance_criteria;
  // No handoff and a handoff with nothing in it are different values: the first is nullopt, the
  // second an object with empty `comments`, and they compare unequal.
  std::optional<TaskHandoffBrief> handoff;

  friend bool operator==(const QorTaskBrief&, const QorTaskBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<QorTaskBrief>(
        "QorTaskBrief", wire::required("title", &QorTaskBrief::title),
        wire::required("description", &QorTaskBrief::description),
        wire::required("acceptance_criteria", &QorTaskBrief::acceptance_criteria),
        wire::optional("handoff", &QorTaskBrief::handoff));
  }
};

// Used by both "task_delegation" and "task_aggregation", so a change to its members or keys alters
// the JSON of both kinds.
struct TaskDelegationBrief {
  support::Uuid task_id;
  std::string title;
  std::string description;
  std::vector<std::string> acceptance_criteria;
  std::optional<TaskHandoffBrief> handoff;

  friend bool operator==(const TaskDelegationBrief&, const TaskDelegationBrief&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskDelegationBrief>(
        "TaskDelegationBrief", wire::required("task_id", &TaskDelegationBrief::task_id),
        wire::required("title", &TaskDelegationBrief::title),
        wire::required("description", &TaskDelegationBrief::description),
        wire::required("acceptance_criteria", &TaskDelegationBrief::acceptance_criteria),
        wire::optional("handoff", &TaskDelegationBrief::handoff));
  }
};

// A child is known here only by its ids, state and result; its title and description are not
// carried.
struct TaskAggregationChild {
  support::Uuid task_id;
  support::Uuid assigned_agent_id;
  std::string state;  // free text of the server, the empty string included
  // Absent and empty differ: nullopt leaves the key out on writing, while an empty string is
  // written as "result":"".
  std::optional<std::string> result;

  friend bool operator==(const TaskAggregationChild&, const TaskAggregationChild&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskAggregationChild>(
        "TaskAggregationChild", wire::required("task_id", &TaskAggregationChild::task_id),
        wire::required("assigned_agent_id", &TaskAggregationChild::assigned_agent_id),
        wire::required("state", &TaskAggregationChild::state),
        wire::optional("result", &TaskAggregationChild::result));
  }
};

// ----- The envelope: a union tagged by `kind`.

inline constexpr wire::UnionInfo kRunBriefContextUnion{"RunBriefContext", "kind"};

// "channel_message": the Run answers a channel message in which an agent was mentioned.
struct ChannelMessageBrief {
  std::string channel_title;
  support::Uuid source_message_id;
  support::Uuid source_mention_id;
  support::Uuid responding_agent_id;
  support::Uuid authorizing_member_id;
  std::vector<ChannelAgentMention> mentions;
  TaskProposalEligibleAgents eligible_agents;
  std::vector<ReferencedTaskBrief> referenced_tasks;  // left out while empty

  // Compares member by member, and vectors element by element in order: two briefs with the same
  // mentions in a different order are unequal.
  friend bool operator==(const ChannelMessageBrief&, const ChannelMessageBrief&) = default;
  static constexpr auto wire_description() {
    using B = ChannelMessageBrief;
    // No alternative stores `kind` as a member: the type held by the variant decides it, so the
    // tag cannot disagree with the fields. All five pass the same union info, each with its own
    // `kind` text. A further kind needs such a description with an unused text, and its type in
    // the list of RunBriefContext.
    return wire::variant<B>(
        kRunBriefContextUnion, "ChannelMessage", "channel_message",
        wire::required("channel_title", &B::channel_title),
        wire::required("source_message_id", &B::source_message_id),
        wire::required("source_mention_id", &B::source_mention_id),
        wire::required("responding_agent_id", &B::responding_agent_id),
        wire::required("authorizing_member_id", &B::authorizing_member_id),
        wire::required("mentions", &B::mentions),
        wire::required("eligible_agents", &B::eligible_agents),
        wire::defaulted("referenced_tasks", &B::referenced_tasks, wire::Write::omit_default));
  }
};

// "qor_message": the Run answers a message in the conversation with the platform's own agent.
struct QorMessageBrief {
  ExistingWorkspaceAgents existing_agents;
  TaskProposalEligibleAgents eligible_agents;
  std::vector<ReferencedTaskBrief> referenced_tasks;  // left out while empty
  std::optional<ExecutionChoices> execution_choices;

  friend bool operator==(const QorMessageBrief&, const QorMessageBrief&) = default;
  static constexpr auto wire_description() {
    using B = QorMessageBrief;
    // With no referenced tasks and no execution choices both keys are left out, so the smallest
    // object has just `kind`, `existing_agents` and `eligible_agents`.
    return wire::variant<B>(
        kRunBriefContextUnion, "QorMessage", "qor_message",
        wire::required("existing_agents", &B::existing_agents),
        wire::required("eligible_agents", &B::eligible_agents),
        wire::defaulted("referenced_tasks", &B::referenced_tasks, wire::Write::omit_default),
        wire::optional("execution_choices", &B::execution_choices));
  }
};

// "qor_task": a task for the platform's own agent.
struct QorTaskBriefContext {
  QorTaskBrief task;

  friend bool operator==(const QorTaskBriefContext&, const QorTaskBriefContext&) = default;
  static constexpr auto wire_description() {
    // The task stays nested under its own key, giving {"kind":"qor_task","task":{...}}, so its
    // fields do not mix with the tag.
    return wire::variant<QorTaskBriefContext>(kRunBriefContextUnion, "QorTask", "qor_task",
                                              wire::required("task", &QorTaskBriefContext::task));
  }
};

// "task_delegation": a task with the agents it may be delegated to.
struct TaskDelegationBriefContext {
  TaskDelegationBrief task;
  // Same key as in the message briefs but another type, DelegationEligibleAgents instead of
  // TaskProposalEligibleAgents, so code for one roster does not fit the other unchanged.
  DelegationEligibleAgents eligible_agents;

  friend bool operator==(const TaskDelegationBriefContext&,
                         const TaskDelegationBriefContext&) = default;
  static constexpr auto wire_description() {
    // The two written forms order these keys differently: the value form sorts them as
    // `eligible_agents`, `kind`, `task`, while the text form starts with `kind`. Compare parsed
    // values, not the texts.
    return wire::variant<TaskDelegationBriefContext>(
        kRunBriefContextUnion, "TaskDelegation", "task_delegation",
        wire::required("task", &TaskDelegationBriefContext::task),
        wire::required("eligible_agents", &TaskDelegationBriefContext::eligible_agents));
  }
};

// "task_aggregation": a task with its child tasks and their results.
struct TaskAggregationBriefContext {
  // The record that "task_delegation" uses, but here without a roster beside it: this brief names
  // no agents to delegate to.
  TaskDelegationBrief task;
  // The key is required, yet the array may be empty, so code that combines results has to handle a
  // task with no children listed.
  std::vector<TaskAggregationChild> children;

  friend bool operator==(const TaskAggregationBriefContext&,
                         const TaskAggregationBriefContext&) = default;
  static constexpr auto wire_description() {
    return wire::variant<TaskAggregationBriefContext>(
        kRunBriefContextUnion, "TaskAggregation", "task_aggregation",
        wire::required("task", &TaskAggregationBriefContext::task),
        wire::required("children", &TaskAggregationBriefContext::children));
  }
};

using RunBriefContext = std::variant<ChannelMessageBrief, QorMessageBrief, QorTaskBriefContext,
                                     TaskDelegationBriefContext, TaskAggregationBriefContext>;

// The value form (keys in ascending byte order) for the Pi worker's start message.
nlohmann::json write_brief_value(const RunBriefContext& brief);
// The compact text form, `kind` first, for the command-line engines' prompt.
std::string write_brief_text(const RunBriefContext& brief);

}  // namespace velmor::protocol
