// Standalone MCP connectors in the capability store: environment references, configuration and
// launch files, identities, installation and updates, the inventory, the report and readiness.

#include "capabilities/mcp_connectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include "capabilities/canonical_json.hpp"
#include "capabilities/capability_fixtures.hpp"
#include "support/digest.hpp"
#include "support/full_disk.hpp"

namespace velmor::capabilities {
namespace {

using nlohmann::json;
using test_fixtures::CapabilityStore;
using test_fixtures::snapshot;
using Refs = std::vector<ConnectorEnvironmentReference>;

StoredMcpTool tool(const std::string& name, json schema = {{"type", "object"}}) {
  return {name, name, "does " + name, schema, connector_content_digest(schema)};
}

// A host variable for the length of a test.
struct HostVariable {
  HostVariable(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~HostVariable() { ::unsetenv(name); }
  const char* name;
};

TEST(ConnectorEnvironmentReferences, NamesBoundAndReservedPrefix) {
  const std::string bound = "MCP Connector environment references exceed their bound";
  const std::string invalid = "MCP Connector environment reference is invalid";
  Refs many;
  for (int i = 0; i < 33; ++i) many.push_back({"N" + std::to_string(i), "H"});
  Refs thirty_two(many.begin(), many.begin() + 32);
  // 33 references fail on the bound before any name is looked at.
  Refs bad_33 = many;
  bad_33[0].connector_name = "9A";
  struct Case {
    std::string name;
    Refs refs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"32", thirty_two, ""},
      {"33", bad_33, bound},
      {"A, _ and _a9", {{"A", "_"}, {"_a9", "A"}}, ""},
      {"128 bytes", {{std::string(128, 'a'), "H"}}, ""},
      {"129 bytes", {{std::string(129, 'a'), "H"}}, invalid},
      {"empty name", {{"", "H"}}, invalid},
      {"9A", {{"9A", "H"}}, invalid},
      {"A-B", {{"A", "A-B"}}, invalid},
      {"A.B", {{"A.B", "H"}}, invalid},
      {"reserved connector name", {{"VELMOR_X", "H"}}, invalid},
      {"reserved host name in mixed case", {{"X", "Velmor_token"}}, invalid},
      {"prefix letters without the underscore", {{"VELMORX", "velmorHOME"}}, ""},
      {"same connector name twice", {{"A", "H"}, {"A", "G"}}, invalid},
      {"same host name twice", {{"A", "H"}, {"B", "H"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_environment_references(c.refs);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
}

TEST(ConnectorEnvironmentReferences, ResolveReadsTheDaemonEnvironmentNow) {
  HostVariable empty("CONN_TEST_EMPTY", "");
  HostVariable set("CONN_TEST_SET", "s3cret");
  const auto resolved = resolve_environment_references(Refs{{"A", "CONN_TEST_SET"}, {"B", "CONN_TEST_EMPTY"}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (std::vector<support::process::EnvVar>{{"A", "s3cret"}, {"B", ""}}));
  const auto unset = resolve_environment_references(Refs{{"A", "CONN_TEST_SET"}, {"B", "CONN_TEST_UNSET"}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().full(), "Host environment variable CONN_TEST_UNSET is not set for this Runtime Host");
}

TEST(PluginDataDirectory, OneUnderscorePerReplacedCharacter) {
  EXPECT_EQ(sanitised_data_directory_name("acme/tools:1.0 x/mcp/é-9"), "acme_tools_1_0_x_mcp__-9");
  EXPECT_EQ(sanitised_data_directory_name("p/mcp/a"), "p_mcp_a");
  EXPECT_NE(sanitised_data_directory_name("p/mcp/a"), sanitised_data_directory_name("p/mcp/b"));
}

TEST_F(CapabilityStore, ConfigurationAndLaunchFiles) {
  const auto id = support::Uuid::v7();
  const auto config_file = connector_configuration_path(root(), id);
  const auto launch_file = connector_launch_path(root(), id);

  EXPECT_EQ(*caps->connector_configuration(id), std::nullopt);
  EXPECT_EQ(*caps->connector_configuration_summary(id), std::nullopt);
  auto unverified = caps->set_connector_configuration_verified(id, false);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().full(), "connector configuration is unavailable");

  // Only the id: verified, no references, usable.
  test_fixtures::put(config_file, R"({"connector_release_id":")" + id.to_string() + R"("})");
  const auto summary = caps->connector_configuration_summary(id);
  ASSERT_TRUE(summary && *summary);
  EXPECT_TRUE((*summary)->usable);
  EXPECT_TRUE((*summary)->environment.empty());
  ASSERT_TRUE(caps->set_connector_configuration_verified(id, false));
  EXPECT_FALSE((**caps->connector_configuration_summary(id)).usable);
  EXPECT_EQ(test_fixtures::mode_of(config_file.parent_path()), 0700u);

  // ensure_contributed_connector_configuration leaves an existing one alone.
  ASSERT_TRUE(caps->ensure_contributed_connector_configuration(id, Refs{{"A", "PATH"}}));
  EXPECT_FALSE((**caps->connector_configuration(id)).verified);

  test_fixtures::put(config_file, R"({"connector_release_id":")" + id.to_string() + R"(","extra":1})");
  EXPECT_FALSE(caps->connector_configuration(id));
  EXPECT_FALSE(caps->connector_configuration_summary(id));

  // Launch files.
  EXPECT_EQ(*caps->load_connector_launch(id), std::nullopt);
  auto empty_command = caps->set_connector_launch(id, "", {});
  ASSERT_FALSE(empty_command);
  EXPECT_EQ(empty_command.error().full(), "invalid connector launch");
  EXPECT_FALSE(std::filesystem::exists(launch_file));
  auto plain_http = caps->set_connector_http_endpoint(id, "http://example.com/mcp");
  ASSERT_FALSE(plain_http);
  EXPECT_EQ(plain_http.error().full(),
            "MCP connector requires HTTPS or loopback HTTP without URL credentials or fragment");
  const std::vector<std::string> args = {"-y", ""};
  ASSERT_TRUE(caps->set_connector_launch(id, "server", args));
  EXPECT_EQ(test::read_file(launch_file), R"({"command":"server","args":["-y",""],"url":null})");
  ASSERT_TRUE(caps->set_connector_http_endpoint(id, "https://mcp.example.com/x?q=1"));
  EXPECT_EQ((**caps->load_connector_launch(id)).url, "https://mcp.example.com/x?q=1");
  test_fixtures::put(launch_file, "{}");
  EXPECT_EQ(**caps->load_connector_launch(id), ConnectorLaunch{});
  test_fixtures::put(launch_file, R"({"cwd":"/"})");
  EXPECT_FALSE(caps->load_connector_launch(id));
}

TEST(DirectMcpIdentity, WhatTakesPartInTheHash) {
  using Args = std::vector<std::string>;
  const std::optional<std::string> npx = "npx";
  const std::optional<std::string> none;
  auto identity = [](const std::optional<std::string>& command, const std::optional<std::string>& url,
                     const Args& args) { return *direct_mcp_identity("files", command, url, args); };
  const auto scoped_1 = identity(npx, none, {"--yes", "@acme/files@1.0.0"});
  EXPECT_EQ(scoped_1, identity(npx, none, {"--yes", "@acme/files@2.0.0", "--root", "/"}));
  EXPECT_EQ(scoped_1, identity(npx, none, {"--yes", "@acme/files"}));
  EXPECT_NE(scoped_1, identity(npx, none, {"--yes", "@acme/other@1.0.0"}));
  EXPECT_EQ(identity(npx, none, {"--yes", "files@1"}), identity(npx, none, {"--yes", "files"}));
  // "-y" derives no package: the command is hashed.
  EXPECT_EQ(identity(npx, none, {"-y", "@acme/files@1.0.0"}), identity(npx, none, {"-y", "@acme/zzz"}));
  EXPECT_NE(identity(npx, none, {"-y", "@acme/files@1.0.0"}), scoped_1);
  EXPECT_EQ(identity("server", none, {"a"}), identity("server", none, {"b"}));
  EXPECT_EQ(identity(none, "https://u:p@mcp.example.com/x?team=1#f", {}),
            identity(none, "https://mcp.example.com/x?team=2", {}));
  EXPECT_NE(identity(none, "https://mcp.example.com/x", {}), identity(none, "https://mcp.example.com/y", {}));
  EXPECT_TRUE(scoped_1.starts_with("direct:"));
  EXPECT_EQ(scoped_1.size(), std::string("direct:").size() + 16 + std::string("/files").size());
  EXPECT_TRUE(scoped_1.ends_with("/files"));
  // The hash is that of {"command","package","transport","url"} written compactly in key order.
  EXPECT_EQ(identity("server", none, {}),
            "direct:" +
                support::sha256_hex(R"({"command":"server","package":null,"transport":"stdio","url":null})")
                    .substr(0, 16) +
                "/files");
}

struct Connectors : CapabilityStore {
  support::Result<InstalledMcpConnector> install(std::vector<StoredMcpTool> tools, Refs environment = {},
                                                 std::vector<std::string> args = {},
                                                 std::string name = "files") {
    return caps->install_standalone_mcp_connector(name, "Reads files", std::string("server"), std::nullopt,
                                                  args, std::move(environment), std::move(tools));
  }
};

TEST_F(Connectors, RefusedDeclarationsLeaveNoTrace) {
  const auto before = snapshot(root());
  const std::optional<std::string> command = "server";
  const std::optional<std::string> none;
  auto bad_digest = tool("t");
  bad_digest.input_schema_digest = connector_content_digest(json{{"type", "string"}});
  auto renamed = tool("t");
  renamed.tool_id = "u";
  json big_schema = {{"type", "object"}, {"d", ""}};
  big_schema["d"] = std::string(16384 - big_schema.dump().size() + 1, 'x');
  struct Case {
    std::string name;
    std::string connector = "files";
    std::string description = "Reads files";
    std::optional<std::string> command = "server";
    std::optional<std::string> url = std::nullopt;
    std::vector<std::string> args = {};
    Refs environment = {};
    std::vector<StoredMcpTool> tools = {};
    std::string error;
  };
  const std::string transport = "MCP Connector must declare exactly one supported transport";
  const std::string tool_error = "MCP Connector Tool declaration is invalid";
  const std::vector<Case> cases = {
      {.name = "both transports", .url = "https://mcp.example.com", .error = transport},
      {.name = "no transport", .command = none, .error = transport},
      {.name = "url with an argument", .command = none, .url = "https://mcp.example.com", .args = {"a"}, .error = transport},
      {.name = "plain http", .command = none, .url = "http://example.com",
       .error = "MCP connector requires HTTPS or loopback HTTP without URL credentials or fragment"},
      {.name = "129-byte name", .connector = std::string(129, 'n'), .error = "MCP Connector name is invalid"},
      {.name = "name with a dot", .connector = "a.b", .error = "MCP Connector name is invalid"},
      {.name = "2049-byte description", .description = " " + std::string(2047, 'd') + " ",
       .error = "MCP Connector description is invalid"},
      {.name = "blank description", .description = " \t ", .error = "MCP Connector description is invalid"},
      {.name = "ideographic spaces only", .description = "\u3000\u3000",
       .error = "MCP Connector description is invalid"},
      {.name = "no-break and line separators only", .description = "\u00a0\u2028\u0085",
       .error = "MCP Connector description is invalid"},
      {.name = "command with NUL", .command = std::string("a\0b", 3), .error = "MCP Connector command is invalid"},
      {.name = "65 arguments", .args = std::vector<std::string>(65, ""), .error = "MCP Connector arguments are invalid"},
      {.name = "reserved reference", .environment = {{"VELMOR_X", "HOME"}},
       .error = "MCP Connector environment reference is invalid"},
      {.name = "tool id differs", .tools = {renamed}, .error = tool_error},
      {.name = "same tool twice", .tools = {tool("t"), tool("t")}, .error = tool_error},
      {.name = "schema that is an array", .tools = {tool("t", json::array())}, .error = tool_error},
      {.name = "schema of 16385 bytes", .tools = {tool("t", big_schema)}, .error = tool_error},
      {.name = "digest of another schema", .tools = {bad_digest}, .error = tool_error},
      {.name = "unset host variable", .environment = {{"TOKEN", "CONN_TEST_NEVER_SET"}},
       .error = "Host environment variable CONN_TEST_NEVER_SET is not set for this Runtime Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = caps->install_standalone_mcp_connector(c.connector, c.description, c.command, c.url,
                                                               c.args, c.environment, c.tools);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), c.error);
  }
  EXPECT_EQ(snapshot(root()), before);

  // The limits themselves pass.
  json fitting = big_schema;
  fitting["d"] = std::string(fitting["d"].get<std::string>().size() - 1, 'x');
  const auto at_limits = caps->install_standalone_mcp_connector(
      std::string(128, 'n'), std::string(2048, 'd'), command, none, std::vector<std::string>(64, ""), {},
      {tool("t", fitting)});
  EXPECT_TRUE(at_limits) << at_limits.error().full();
}

TEST_F(Connectors, InstallUpdateAndTheirFiles) {
  HostVariable token("CONN_TEST_TOKEN", "t0k");
  const auto first = install({}, {{"TOKEN", "CONN_TEST_TOKEN"}});
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->tool_count, 0u);
  EXPECT_EQ(first->transport, "stdio");
  EXPECT_EQ(first->readiness, "ready");
  EXPECT_EQ(first->configuration, "configured");
  EXPECT_EQ(first->provenance, "direct");
  EXPECT_EQ(first->version, "local");
  EXPECT_EQ(first->update_policy, "pinned");
  EXPECT_EQ(first->environment, (Refs{{"TOKEN", "CONN_TEST_TOKEN"}}));
  // The value itself is never written.
  EXPECT_EQ(test::read_file(connector_configuration_path(root(), first->id)).find("t0k"), std::string::npos);

  // The same declaration, even with other arguments: nothing is written.
  const auto before = snapshot(root());
  const auto again = install({}, {}, {"--other"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(snapshot(root()), before);

  // One more tool, other references and arguments: a new release that keeps the configuration.
  ASSERT_TRUE(caps->set_connector_configuration_verified(first->id, false));
  const auto updated = install({tool("read")}, {{"OTHER", "HOME"}}, {"--new"});
  ASSERT_TRUE(updated) << updated.error().full();
  EXPECT_NE(updated->id, first->id);
  EXPECT_EQ(updated->identity, first->identity);
  EXPECT_EQ(updated->tool_count, 1u);
  EXPECT_FALSE(std::filesystem::exists(connector_launch_path(root(), first->id)));
  EXPECT_EQ((**caps->load_connector_launch(updated->id)).args, std::vector<std::string>{"--new"});
  const auto carried = **caps->connector_configuration(updated->id);
  EXPECT_EQ(carried.environment, (Refs{{"TOKEN", "CONN_TEST_TOKEN"}}));
  EXPECT_FALSE(carried.verified);
  EXPECT_EQ(updated->readiness, "degraded");
  const auto listed = caps->inventory();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->mcp_connectors.size(), 1u);
  EXPECT_EQ(listed->mcp_connectors[0], *updated);

  // Removal takes the launch file and the configuration with it.
  ASSERT_TRUE(caps->remove(updated->id));
  EXPECT_FALSE(std::filesystem::exists(connector_launch_path(root(), updated->id)));
  EXPECT_FALSE(std::filesystem::exists(connector_configuration_path(root(), updated->id)));
}

// An install that fails after its launch file was written takes it away again, whichever step
// failed, and leaves the store as it was; an installed connector that an update failed on keeps
// its own files.
TEST_F(Connectors, AFailedInstallLeavesNoLaunchFile) {
  HostVariable token("CONN_TEST_TOKEN", "t0k");
  ASSERT_TRUE(install({}, {{"TOKEN", "CONN_TEST_TOKEN"}}));
  // Puts a file where the store keeps the directory `relative`, until the returned call.
  const auto block = [&](const std::string& relative) -> std::function<void()> {
    const auto dir = root() / relative;
    const auto aside = root() / (relative + ".aside");
    std::filesystem::rename(dir, aside);
    test_fixtures::put(dir, "not a directory");
    return [=] {
      std::filesystem::remove(dir);
      std::filesystem::rename(aside, dir);
    };
  };
  struct Case {
    std::string name;
    std::string connector;  // "files" is installed: an update
    std::vector<StoredMcpTool> tools;
    std::string blocked;  // a directory replaced by a file; none: a file-size limit
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"launch past the file-size limit", "other", {}, "", "file too large"},
      {"configuration not writable", "other", {}, "connector-configurations", "not a directory"},
      {"release not storable", "other", {}, "library/objects", "not a directory"},
      {"update with its release not storable",
       "files",
       {tool("read")},
       "library/objects",
       "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(root());
    support::Result<InstalledMcpConnector> failed = support::fail("not tried");
    {
      std::optional<test::FileSizeLimit> limit;
      std::function<void()> unblock = [] {};
      if (c.blocked.empty()) {
        limit.emplace(16);
      } else {
        unblock = block(c.blocked);
      }
      failed = install(c.tools, {{"TOKEN", "CONN_TEST_TOKEN"}}, {}, c.connector);
      unblock();
    }
    ASSERT_FALSE(failed);
    auto text = failed.error().full();
    std::ranges::transform(text, text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(snapshot(root()), before);
  }
  const auto listed = caps->inventory();
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_EQ(listed->mcp_connectors.size(), 1u);
  EXPECT_TRUE(*caps->load_connector_launch(listed->mcp_connectors[0].id));
}

// What a killed install leaves (a temporary of either write, a launch file whose release was never
// stored) breaks no listing and is gone once the store opens again; files that are not the
// store's own stay.
TEST_F(Connectors, OpeningTheStoreSweepsWhatKilledInstallsLeft) {
  const auto kept = install({});
  ASSERT_TRUE(kept) << kept.error().full();
  const auto unused = support::Uuid::v7().to_string();
  const std::vector<std::string> leftovers = {
      "connectors/" + unused + ".tmp-" + support::Uuid::v4().to_string(),
      "connector-configurations/" + unused + ".tmp-" + support::Uuid::v4().to_string(),
      "connectors/" + unused + ".json",
  };
  for (const auto& leftover : leftovers) test_fixtures::put(root() / leftover, "{\"comm");
  test_fixtures::put(root() / "connectors" / "notes.txt", "mine");
  const auto listed = caps->inventory();
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(listed->mcp_connectors.size(), 1u);

  auto reopened = HostCapabilities::open(root());
  ASSERT_TRUE(reopened) << reopened.error().full();
  for (const auto& leftover : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(root() / leftover)) << leftover;
  }
  EXPECT_TRUE(std::filesystem::exists(root() / "connectors" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(connector_launch_path(root(), kept->id)));
  EXPECT_TRUE(std::filesystem::exists(connector_configuration_path(root(), kept->id)));
  const auto relisted = (*reopened)->inventory();
  ASSERT_TRUE(relisted) << relisted.error().full();
  ASSERT_EQ(relisted->mcp_connectors.size(), 1u);
  EXPECT_EQ(relisted->mcp_connectors[0], *kept);
}

TEST_F(Connectors, InventoryReportReadinessAndConfigurationUpdates) {
  const auto remote = caps->install_standalone_mcp_connector(
      "remote", "Remote one", std::nullopt, std::string("https://mcp.example.com/mcp"), {}, {}, {tool("a")});
  ASSERT_TRUE(remote) << remote.error().full();
  EXPECT_EQ(remote->transport, "remote");
  EXPECT_EQ(remote->readiness, "ready");

  HostVariable token("CONN_TEST_TOKEN", "t0k");
  const auto local = install({tool("read")}, {{"TOKEN", "CONN_TEST_TOKEN"}});
  ASSERT_TRUE(local);
  EXPECT_TRUE(*caps->connector_requirement_ready(local->identity));
  EXPECT_FALSE(*caps->connector_requirement_ready("direct:0000000000000000/none"));

  auto report = caps->capability_report();
  ASSERT_TRUE(report);
  auto entry_of = [](const json& report, const std::string& name) {
    for (const auto& entry : report["standalone_mcp_connectors"]) {
      if (entry["name"] == name) return entry;
    }
    return json();
  };
  EXPECT_EQ(entry_of(*report, "files"),
            json({{"configuration_ready", true},
                  {"content_digest", local->content_digest},
                  {"description", "Reads files"},
                  {"identity", local->identity},
                  {"name", "files"},
                  {"provenance", "direct"},
                  {"ready_tools", {{{"description", "does read"},
                                    {"input_schema_digest", tool("read").input_schema_digest},
                                    {"name", "read"},
                                    {"tool_id", "read"}}}},
                  {"version", "local"}}));

  // Without the host variable: not ready, no tools offered.
  ::unsetenv("CONN_TEST_TOKEN");
  EXPECT_FALSE(*caps->connector_requirement_ready(local->identity));
  report = caps->capability_report();
  EXPECT_EQ(entry_of(*report, "files")["configuration_ready"], false);
  EXPECT_EQ(entry_of(*report, "files")["ready_tools"], json::array());
  EXPECT_EQ(std::get<InstalledMcpConnector>(*caps->connector_for_id(local->id)).readiness, "degraded");
  ::setenv("CONN_TEST_TOKEN", "t0k", 1);

  // Disabled: readiness "disabled", left out of the report, not ready as a requirement.
  ASSERT_TRUE(caps->set_enabled(local->id, false));
  EXPECT_EQ(std::get<InstalledMcpConnector>(*caps->connector_for_id(local->id)).readiness, "disabled");
  EXPECT_FALSE(*caps->connector_requirement_ready(local->id.to_string()));
  EXPECT_FALSE(*caps->connector_requirement_ready(local->identity));
  EXPECT_TRUE(entry_of(*caps->capability_report(), "files").is_null());
  ASSERT_TRUE(caps->set_enabled(local->id, true));
  // Blocked: still "ready" in the inventory, but not as a requirement.
  ASSERT_TRUE(caps->set_security_blocked(local->id, true));
  EXPECT_EQ(std::get<InstalledMcpConnector>(*caps->connector_for_id(local->id)).readiness, "ready");
  EXPECT_FALSE(*caps->connector_requirement_ready(local->identity));
  ASSERT_TRUE(caps->set_security_blocked(local->id, false));

  // Configuration updates: unknown ids and unset variables write nothing.
  const auto unknown = caps->update_connector_configuration(support::Uuid::v7(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "MCP Connector is not installed");
  const auto config_file = connector_configuration_path(root(), local->id);
  const auto stored = test::read_file(config_file);
  EXPECT_FALSE(caps->update_connector_configuration(local->id, {{"X", "CONN_TEST_NEVER_SET"}}));
  EXPECT_EQ(test::read_file(config_file), stored);
  ASSERT_TRUE(caps->update_connector_configuration(remote->id, {{"Authorization", "CONN_TEST_TOKEN"}}));
  EXPECT_EQ(std::get<InstalledMcpConnector>(*caps->connector_for_id(remote->id)).environment, (Refs{{"Authorization", "CONN_TEST_TOKEN"}}));

  // A broken launch file shows as stdio; a broken configuration fails the inventory and the
  // report, and makes every requirement unready.
  test_fixtures::put(connector_launch_path(root(), remote->id), R"({"url":"https://x","extra":1})");
  EXPECT_EQ(std::get<InstalledMcpConnector>(*caps->connector_for_id(remote->id)).transport, "stdio");
  test_fixtures::put(config_file, "{");
  EXPECT_FALSE(caps->inventory());
  EXPECT_FALSE(caps->capability_report());
  EXPECT_FALSE(*caps->connector_requirement_ready(remote->identity));
}

}  // namespace
}  // namespace velmor::capabilities
