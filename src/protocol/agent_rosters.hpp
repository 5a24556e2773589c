/*
 * Describes three agent rosters for the wire layer, each a list struct around its own entry
 * struct. The entry types are nearly alike but separate, so the compiler keeps a delegation roster
 * from being passed where a task proposal roster is wanted. Each struct pairs its fields with a
 * wire_description, which must be extended by hand along with the fields.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// Rosters of agents that a brief lets the Run's agent deal with: each an object whose one key
// `entries` holds the list, in the server's order. An empty `responsibility` is a present value.

struct TaskProposalEligibleAgent {
  support::Uuid agent_id;
  std::string name;
  std::optional<std::string> responsibility;

  friend bool operator==(const TaskProposalEligibleAgent&,
                         const TaskProposalEligibleAgent&) = default;
  static constexpr auto wire_description() {
    // The optional entry names no write mode here, whereas the plugin records pass null_when_none.
    // Its key is the one that may be absent.
    return wire::record<TaskProposalEligibleAgent>(
        "TaskProposalEligibleAgent",
        wire::required("agent_id", &TaskProposalEligibleAgent::agent_id),
        wire::required("name", &TaskProposalEligibleAgent::name),
        wire::optional("responsibility", &TaskProposalEligibleAgent::responsibility));
  }
};

// The one entry type that also carries a configuration_revision next to the agent's id.
struct ExistingWorkspaceAgent {
  support::Uuid agent_id;
  // The 0 is just the value of a freshly built struct; the key is required, so a reader does not
  // fall back on it.
  std::int32_t configuration_revision = 0;
  std::string name;
  std::optional<std::string> responsibility;

  friend bool operator==(const ExistingWorkspaceAgent&, const ExistingWorkspaceAgent&) = default;
  static constexpr auto wire_description() {
    return wire::record<ExistingWorkspaceAgent>(
        "ExistingWorkspaceAgent", wire::required("agent_id", &ExistingWorkspaceAgent::agent_id),
        wire::required("configuration_revision", &ExistingWorkspaceAgent::configuration_revision),
        wire::required("name", &ExistingWorkspaceAgent::name),
        wire::optional("responsibility", &ExistingWorkspaceAgent::responsibility));
  }
};

// Has the same fields and keys as TaskProposalEligibleAgent; a change meant for both has to be
// made twice.
struct DelegationEligibleAgent {
  support::Uuid agent_id;
  std::string name;
  std::optional<std::string> responsibility;

  friend bool operator==(const DelegationEligibleAgent&, const DelegationEligibleAgent&) = default;
  static constexpr auto wire_description() {
    return wire::record<DelegationEligibleAgent>(
        "DelegationEligibleAgent", wire::required("agent_id", &DelegationEligibleAgent::agent_id),
        wire::required("name", &DelegationEligibleAgent::name),
        wire::optional("responsibility", &DelegationEligibleAgent::responsibility));
  }
};

// Equality compares the entries in order, so the same agents listed in another order make a
// different roster.
struct TaskProposalEligibleAgents {
  std::vector<TaskProposalEligibleAgent> entries;

  friend bool operator==(const TaskProposalEligibleAgents&,
                         const TaskProposalEligibleAgents&) = default;
  static constexpr auto wire_description() {
    return wire::record<TaskProposalEligibleAgents>(
        "TaskProposalEligibleAgents",
        wire::required("entries", &TaskProposalEligibleAgents::entries));
  }
};

struct ExistingWorkspaceAgents {
  std::vector<ExistingWorkspaceAgent> entries;

  friend bool operator==(const ExistingWorkspaceAgents&, const ExistingWorkspaceAgents&) = default;
  static constexpr auto wire_description() {
    // An empty roster is an object with an empty entries list; leaving the key out is not the
    // same, as it is required.
    return wire::record<ExistingWorkspaceAgents>(
        "ExistingWorkspaceAgents", wire::required("entries", &ExistingWorkspaceAgents::entries));
  }
};

// Wrapping the list in an object leaves room for further keys beside entries, which a bare array
// would not.
struct DelegationEligibleAgents {
  std::vector<DelegationEligibleAgent> entries;

  friend bool operator==(const DelegationEligibleAgents&,
                         const DelegationEligibleAgents&) = default;
  static constexpr auto wire_description() {
    return wire::record<DelegationEligibleAgents>(
        "DelegationEligibleAgents", wire::required("entries", &DelegationEligibleAgents::entries));
  }
};

}  // namespace velmor::protocol
