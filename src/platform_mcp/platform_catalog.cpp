/*
 * Builds the JSON array that tells an agent which tools it may call and which arguments each one
 * takes. Small helpers make the basic types, `with` adds limits, `described` adds guidance, and
 * object_schema closes an object against unnamed members; the schema functions nest these into one
 * input schema per tool. list_tools then appends entries group by group as the flags in
 * PlatformTools allow, so the order of its blocks is the order of the answer. Nothing is cached: a
 * listing rebuilds its schemas and reads the install grant afresh under its lock.
 */
#include "platform_mcp/platform_catalog.hpp"

#include <string_view>
#include <utility>

namespace velmor::platform_mcp {

using nlohmann::json;

namespace {

// Every object of every schema refuses members it does not name.
json object_schema(json properties, json required = nullptr) {
  // Callers write both arguments as braced lists, and nlohmann::json picks the type from their
  // shape. Pairs led by a string become an object, as `properties` needs; plain strings become an
  // array, even a single one, so {"conversation_id"} arrives as ["conversation_id"].
  json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  // Null means that no member is mandatory. The key is then left out, since JSON Schema wants an
  // array here and would not accept a null.
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

json string_schema() { return {{"type", "string"}}; }
// JSON Schema lets a validator treat `format` as a mere annotation, so a string that passes the
// schema is not thereby proven to be a UUID.
json uuid_schema() { return {{"type", "string"}, {"format", "uuid"}}; }
json integer_schema() { return {{"type", "integer"}}; }
json boolean_schema() { return {{"type", "boolean"}}; }

// Works on its own copy and overwrites a key that is already there. For example, string_schema()
// with minLength 1 and maxLength 128 becomes an object of three members: type "string" and the two
// limits.
json with(json schema, std::initializer_list<std::pair<std::string_view, json>> members) {
  for (const auto& [key, value] : members) schema[std::string(key)] = value;
  return schema;
}

json described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// For a tool without arguments: with no member named, only {} is valid. It differs from
// object_schema(json::object()) just in leaving out the empty `properties`.
json empty_schema() { return {{"type", "object"}, {"additionalProperties", false}}; }

// The arguments are an envelope: operation_id identifies the logical request and stays the same on
// a retry, while the nested operation holds the change itself.
json task_operation_schema() {
  // No member is required here, because an update may touch any subset of the four. The minimum of
  // one field is stated in the description alone; by the schema itself an empty object passes.
  const json fields = described(
      object_schema({
          {"title", with(string_schema(), {{"minLength", 1}, {"maxLength", 128}})},
          {"description", with(string_schema(), {{"minLength", 1}, {"maxLength", 8192}})},
          {"acceptance_criteria",
           {{"type", "array"},
            {"minItems", 1},
            {"maxItems", 8},
            {"items", with(string_schema(), {{"minLength", 1}, {"maxLength", 512}})}}},
          {"priority", with(string_schema(), {{"enum", {"low", "normal", "high", "urgent"}}})},
      }),
      "Field updates; update_fields only, at least one field.");
  // Only the four members shared by all seven operations are required. Which operation takes
  // assigned_agent_id, reason or fields is told in their descriptions, not expressed as schema
  // conditions: a "redirect" without assigned_agent_id still fits this schema. Adding an operation
  // therefore means revising those texts as well as the enum.
  const json operation = object_schema(
      {
          {"summary", described(with(string_schema(), {{"minLength", 1}, {"maxLength", 8192}}),
                                "Human-visible response displayed only if the operation commits.")},
          {"task_id", described(uuid_schema(), "The referenced Task this operation targets.")},
          {"expected_revision",
           described(with(integer_schema(), {{"minimum", 1}}),
                     "Use the latest accepted receipt's revision for this Task, initially the "
                     "revision frozen in the Run brief; a stale revision is rejected.")},
          {"operation", with(string_schema(), {{"enum",
                                               {"retry", "continue", "redirect", "complete",
                                                "reopen", "cancel", "update_fields"}}})},
          {"assigned_agent_id",
           described(uuid_schema(), "The new executing Agent; redirect only.")},
          {"reason", described(with(string_schema(), {{"minLength", 1}, {"maxLength", 2048}}),
                               "Why the Task is completed or reopened; complete and reopen only.")},
          {"fields", fields},
      },
      {"summary", "task_id", "expected_revision", "operation"});
  return object_schema({{"operation_id", uuid_schema()}, {"operation", operation}},
                       {"operation_id", "operation"});
}

// Shared by message search and message reading, so a change of the page size bounds reaches both
// tools.
json limit_schema() { return with(integer_schema(), {{"minimum", 1}, {"maximum", 30}}); }
// There is no minimum length, so an empty query is valid. The maximum equals
// kMarketplaceQueryLimit, above which the marketplace search refuses a query; keep the two equal,
// or the schema would admit queries that the tool turns down.
json query_schema() { return with(string_schema(), {{"maxLength", 256}}); }

// Every member is optional, so {} is a valid search. An offset of 0 is allowed, unlike the
// sequence numbers of read_messages_schema, which start at 1.
json search_messages_schema() {
  return object_schema({
      {"query", query_schema()},
      {"mentioned_me", boolean_schema()},
      {"unread_only", boolean_schema()},
      {"offset", with(integer_schema(), {{"minimum", 0}, {"maximum", 3000}})},
      {"limit", limit_schema()},
  });
}

// Both sequence bounds are optional and the schema does not exclude giving them together; the
// tool's description presents them as two paging directions, after_sequence for later messages and
// before_sequence for older ones.
json read_messages_schema() {
  return object_schema(
      {
          {"conversation_id", uuid_schema()},
          {"thread_root_message_id", uuid_schema()},
          {"before_sequence", with(integer_schema(), {{"minimum", 1}})},
          {"after_sequence", with(integer_schema(), {{"minimum", 1}})},
          {"limit", limit_schema()},
      },
      {"conversation_id"});
}

json list_members_schema() {
  return object_schema({{"conversation_id", uuid_schema()}, {"query", query_schema()}},
                       {"conversation_id"});
}

// operation_id is required so that a send with an uncertain outcome can be repeated under the same
// ID. Mentions travel as member IDs beside the body, at most 32 and without duplicates; leaving
// them out or passing an empty array is equally valid.
json send_message_schema() {
  return object_schema(
      {
          {"operation_id", uuid_schema()},
          {"conversation_id", uuid_schema()},
          {"body", with(string_schema(), {{"minLength", 1}, {"maxLength", 8192}})},
          {"thread_root_message_id", uuid_schema()},
          {"mentioned_member_ids",
           {{"type", "array"}, {"maxItems", 32}, {"uniqueItems", true}, {"items", uuid_schema()}}},
      },
      {"operation_id", "conversation_id", "body"});
}

// The cursor has no length or format limit because the agent is only meant to hand back what an
// earlier result gave it.
json search_capabilities_schema() {
  return object_schema({
      {"query",
       described(query_schema(),
                 "Optional short name, identity, or keyword phrase. Matches a case-insensitive "
                 "literal substring, not separate words or semantic intent. If no entries match, "
                 "try a shorter term or another keyword; no match does not mean the inventory is "
                 "empty. Omit to browse.")},
      {"kind", with(string_schema(), {{"enum", {"plugin", "skill", "mcp_connector"}}})},
      {"cursor", described(string_schema(), "Opaque cursor returned by an earlier result.")},
  });
}

json search_marketplace_schema() {
  return object_schema({
      {"query",
       described(query_schema(),
                 "Optional short name or keyword phrase. Matches a case-insensitive literal "
                 "substring, not separate words or semantic intent. If no entries match, try a "
                 "shorter term or another keyword; no match does not mean the Marketplace is "
                 "empty. Omit to browse; check truncated before assuming all entries were "
                 "returned.")},
  });
}

// Two different members are called "kind": the outer one says what is inspected, the one inside
// `source` says where it comes from. A marketplace Plugin, for instance, has the outer kind
// "plugin", the source kind "marketplace", the marketplace_source_id as its location and the
// entry's name as plugin_name. Such combinations are explained in the descriptions only.
json inspect_capability_source_schema() {
  const json source = object_schema(
      {
          {"kind",
           described(with(string_schema(), {{"enum",
                                             {"local_directory", "local_archive", "git", "https",
                                              "npm", "marketplace", "mcp_http", "mcp_config"}}}),
                     "npm and marketplace apply to Plugins only. mcp_http is a streamable HTTP "
                     "endpoint; mcp_config is a local MCP configuration file. Local paths are "
                     "replaced by an opaque inspection source in the preview.")},
          {"location",
           described(with(string_schema(), {{"minLength", 1}, {"maxLength", 2048}}),
                     "Directory path, archive path, Git URL, HTTPS archive URL, npm package, MCP "
                     "endpoint, MCP config file, or for marketplace the marketplace_source_id from "
                     "search_marketplace.")},
          {"reference", described(with(string_schema(), {{"minLength", 1}, {"maxLength", 256}}),
                                  "Optional Git branch, tag, or commit.")},
          {"plugin_name", described(with(string_schema(), {{"minLength", 1}, {"maxLength", 128}}),
                                    "Only for marketplace: the entry's name from search_marketplace.")},
      },
      {"kind", "location"});
  return object_schema(
      {
          {"kind", described(with(string_schema(), {{"enum", {"plugin", "skill", "mcp_connector"}}}),
                             "A whole Plugin package, standalone Skill, or standalone MCP connector.")},
          {"name", described(with(string_schema(), {{"minLength", 1}, {"maxLength", 128}}),
                             "Required for an MCP HTTP endpoint. Optional for a local MCP config "
                             "file, which supplies its own connector name.")},
          {"source", source},
      },
      {"kind", "source"});
}

// The explicit json::object() matters: plain {} would construct a null json value and put a null
// under `properties`.
json install_capability_schema() { return object_schema(json::object()); }

// The key is spelled inputSchema because MCP clients look for it under that exact name.
json tool(std::string_view name, std::string_view description, json input_schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

}  // namespace

boost::asio::awaitable<json> list_tools(const PlatformTools& tools) {
  // Starts as an array so that a Run with no flag set gets [] and not null.
  json list = json::array();
  if (tools.capability_tools) {
    list.push_back(tool("search_capabilities",
                        "Search installed Plugins, Skills and MCP connectors for this Run. Results "
                        "describe bindable inventory, not instructions or confirmation.",
                        search_capabilities_schema()));
    list.push_back(tool("search_marketplace",
                        "Search this Host's registered Marketplaces. Results are installable, not "
                        "yet bound; inspect a source before proposing installation.",
                        search_marketplace_schema()));
    list.push_back(tool(
        "inspect_capability_source",
        "Inspect one Plugin, standalone Skill, or MCP connector on this Host. MCP inspection "
        "connects to the supplied endpoint or config to discover Tools. Use the returned source, "
        "inspection_id and content_digest verbatim in a decision_request capability_install "
        "proposal; the Member's typed choice authorizes a later Run.",
        inspect_capability_source_schema()));
  }
  if (tools.management) {
    // Waits for an installation in progress, so that a grant it used is never offered.
    auto locking = tools.install_grant.lock();
    // The lock result is a temporary that ends with this statement, so only the bool outlives it
    // and the list is built without holding it. The answer is a snapshot: the grant may be used up
    // between this listing and a later call.
    const bool granted = (co_await std::move(locking))->has_value();
    if (granted) {
      list.push_back(tool(
          "install_capability",
          "Install only the exact inspection the Member authorized for this Run. Takes no "
          "arguments. Report the installed identity. Installation does not bind it to any Agent; "
          "if building an Agent, record its binding in recommended_capabilities.",
          install_capability_schema()));
    }
  }
  // self_check searches the listing for this exact name, so renaming the tool here alone would
  // make the check fail for Runs that need it.
  if (tools.task_operation_tool) {
    list.push_back(tool(
        "velmor_task_operation",
        "Apply an explicit Member-requested change to a Task referenced by the current directive. "
        "Read-only questions need no mutation; unrequested changes require a Decision Request. "
        "Supply a UUID operation_id per logical operation; reuse that ID and identical payload "
        "after an uncertain response, never a fresh ID to retry. Wait for the durable receipt, "
        "use its accepted revision for dependent changes, and report rejections truthfully. A "
        "call does not end the Run.",
        task_operation_schema()));
  }
  // The five tools are listed together or not at all, which lets self_check test for
  // velmor_search_messages alone.
  if (tools.conversation_tools) {
    list.push_back(tool("velmor_list_conversations",
                        "List the current Member's visible channels and direct conversations. Use "
                        "conversation IDs for reading and sending.",
                        empty_schema()));
    list.push_back(tool(
        "velmor_search_messages",
        "Search messages visible to the current Member across channels and direct "
        "conversations. Set mentioned_me to find @mentions, unread_only for unread messages. "
        "Page with next_offset; results may be truncated, so read the conversation when detail "
        "matters.",
        search_messages_schema()));
    list.push_back(tool(
        "velmor_read_messages",
        "Read a visible channel, direct conversation, or thread. Use after_sequence from a "
        "search result to inspect later messages and assess whether the Member replied; page "
        "with next_after_sequence. Use before_sequence and next_before_sequence to page older "
        "messages. A thread requires thread_root_message_id.",
        read_messages_schema()));
    list.push_back(tool(
        "velmor_list_conversation_members",
        "List members of a visible conversation and their member IDs. Search by name when the "
        "list is truncated; use returned IDs for structured @mentions when sending.",
        list_members_schema()));
    list.push_back(tool(
        "velmor_send_message",
        "Send a message as the current Member to a visible channel or direct conversation, only "
        "when the Member explicitly requests it. To @mention a member, supply their ID in "
        "mentioned_member_ids and include readable @name text in body. Supply one UUID "
        "operation_id per logical send; reuse it with identical arguments after an uncertain "
        "response. Never target this QOR conversation.",
        send_message_schema()));
  }
  co_return list;
}

}  // namespace velmor::platform_mcp
