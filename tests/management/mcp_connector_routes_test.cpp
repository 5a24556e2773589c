// The standalone MCP connector routes, answered in-process: source resolution and its refusals,
// an inspection through a real MCP SDK server launched by a stand-in npx, the stored inspection
// and its confirmation, and the requirement preflight.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "capabilities/mcp_connectors.hpp"
#include "management/management_routes.hpp"
#include "management/route_answer.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/full_disk.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace asio = boost::asio;
namespace http = support::http;
namespace stdfs = std::filesystem;
using nlohmann::json;

const std::string kSdk = test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
// Run as node with this script, the SDK's directory and a JSON plan as its arguments; the plan
// holds the tools that the server lists, grouped in pages.
const std::string kStandIn = VELMOR_SOURCE_DIR "/tests/engines/mcp_stand_in.mjs";

// Each test starts with an empty store. The state is built on the store, so a test that opens
// another store has to rebuild the state as well, as the last test does.
struct McpRoutes : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(stdfs::path(tmp.path()) / "capabilities");
  ManagementState state =
      test_routes::state_for(platform.url(), store, engines::EngineRegistry{json::array()});

  // Returns the status and the parsed body as a pair, so that a test can compare both at once with
  // std::make_pair. Every request carries the token and the JSON content type.
  std::pair<int, json> ask(std::string method, std::string path, const json& body) {
    http::ServerRequest request{std::move(method), std::move(path), {},
                                {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                                body.dump()};
    asio::io_context io;
    std::optional<http::ServerResponse> answer;
    asio::co_spawn(io, answer_request(state, std::move(request)),
                   [&](std::exception_ptr failure, http::ServerResponse response) {
                     if (failure) std::rethrow_exception(failure);
                     answer = std::move(response);
                   });
    io.run();
    return {answer->status, json::parse(answer->body, nullptr, false)};
  }
  stdfs::path inspections() const { return store->library() / "inspections"; }
  // A directory that does not exist yet counts as 0: the failed open sets ec, which ends the loop
  // before its first step. Tests can therefore count before anything has been stored.
  std::size_t inspection_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = stdfs::directory_iterator(inspections(), ec); !ec && it != stdfs::directory_iterator(); ++it) ++n;
    return n;
  }
  // The number of catalog reports that the fake platform has received since the test began. It
  // only grows, so tests compare it with a running total.
  std::size_t reports() { return platform.requests("PUT /runtime/v1/catalog").size(); }
};

// Without a reason the expected body still has the key, with the value null; an answer that left
// the key out would not match.
json refusal(const std::string& code, const json& reason = nullptr) {
  return {{"error", {{"code", code}, {"reason", reason}}}};
}

TEST_F(McpRoutes, InspectionRefusalsStartNothingAndWriteNothing) {
  // Writes a configuration file and returns its path. A JSON string is written as its bare text,
  // not dumped, which is how the file containing a lone brace comes to be malformed; dumping it
  // would add quotes and make it valid.
  const auto config = [&](const std::string& name, const json& content) {
    const auto path = stdfs::path(tmp.path()) / (name + ".json");
    test::write_file(path, content.is_string() ? content.get<std::string>() : content.dump());
    return path.string();
  };
  const json server = {{"command", "server"}};
  const std::string one_source = "MCP source must declare exactly one explicit source type";
  const std::string package = "MCP npm package identity is invalid";
  struct Case {
    std::string name;
    json body;
    // Null when only the error code is compared, as for the file that is not JSON, where the
    // reason is left open.
    json answer;
  };
  // An explicit null counts as absent, so a null command alone is no source at all. The package
  // with NUL gives its length, 4, because a string built from the bare literal would end at "p".
  // "${}" has the form of a reference and so passes the import, but is refused when the
  // environment is resolved, hence its different code. MCP_ROUTES_UNSET must not be set where the
  // tests run. The last two cases have valid sources and fail only at discovery, with a null
  // reason.
  const std::vector<Case> cases = {
      {"command and url", {{"name", "x"}, {"command", "server"}, {"url", "https://mcp.example.com"}},
       refusal("mcp_source_invalid", one_source)},
      {"no source", {{"name", "x"}, {"command", nullptr}}, refusal("mcp_source_invalid", one_source)},
      {"package with a leading space", {{"name", "x"}, {"package", " pkg"}}, refusal("mcp_source_invalid", package)},
      {"package with a trailing no-break space", {{"name", "x"}, {"package", "pkg\u00a0"}},
       refusal("mcp_source_invalid", package)},
      {"package starting with a hyphen", {{"name", "x"}, {"package", "-pkg"}}, refusal("mcp_source_invalid", package)},
      {"package with NUL", {{"name", "x"}, {"package", std::string("p\0kg", 4)}}, refusal("mcp_source_invalid", package)},
      {"two servers", {{"name", ""}, {"config_path", config("two", {{"mcpServers", {{"a", server}, {"b", server}}}})}},
       refusal("mcp_source_invalid", "MCP config import must contain exactly one Connector")},
      {"no mcpServers", {{"name", ""}, {"config_path", config("none", {{"servers", json::object()}})}},
       refusal("mcp_source_invalid", "MCP config must contain mcpServers")},
      {"entry not an object", {{"name", ""}, {"config_path", config("scalar", {{"mcpServers", {{"a", 1}}}})}},
       refusal("mcp_source_invalid", "MCP Connector config must be an object")},
      {"literal environment value",
       {{"name", ""}, {"config_path", config("literal", {{"mcpServers", {{"a", {{"command", "s"}, {"env", {{"K", "v"}}}}}}}})}},
       refusal("mcp_source_invalid", "MCP config environment values must use ${HOST_NAME} references")},
      {"args not an array",
       {{"name", ""}, {"config_path", config("args", {{"mcpServers", {{"a", {{"command", "s"}, {"args", nullptr}}}}}})}},
       refusal("mcp_source_invalid", "MCP config args must be an array")},
      {"command and url in the entry",
       {{"name", ""},
        {"config_path", config("both", {{"mcpServers", {{"a", {{"command", "s"}, {"url", "https://x"}}}}}})}},
       refusal("mcp_source_invalid", "imported MCP Connector must define exactly one supported transport")},
      {"not JSON", {{"name", ""}, {"config_path", config("broken", json("{"))}}, json()},
      {"an empty reference passes the import",
       {{"name", ""}, {"config_path", config("empty-ref", {{"mcpServers", {{"a", {{"command", "s"}, {"env", {{"K", "${}"}}}}}}}})}},
       refusal("mcp_environment_unavailable", "MCP Connector environment reference is invalid")},
      {"unset host variable",
       {{"name", "x"}, {"command", "server"}, {"environment", {{{"connector_name", "K"}, {"host_name", "MCP_ROUTES_UNSET"}}}}},
       refusal("mcp_environment_unavailable", "Host environment variable MCP_ROUTES_UNSET is not set for this Runtime Host")},
      {"plain http to another host", {{"name", "x"}, {"url", "http://example.com/mcp"}}, refusal("mcp_discovery_failed")},
      {"a command that does not exist", {{"name", "x"}, {"command", "/nonexistent/mcp-server"}},
       refusal("mcp_discovery_failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, answer] = ask("POST", "/capability-manager/mcp-connectors/inspect", c.body);
    EXPECT_EQ(status, 422);
    if (c.answer.is_null()) {
      EXPECT_EQ(answer["error"]["code"], "mcp_source_invalid");
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Checked once after the loop: the counts only stay at zero if none of the cases left an
  // inspection file or caused a report.
  EXPECT_EQ(inspection_files(), 0u);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(McpRoutes, InspectionThroughAPackageAndAConfigurationFile) {
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  // A stand-in npx on the daemon's PATH: it records its arguments and runs the SDK server.
  const auto bin = stdfs::path(tmp.path()) / "bin";
  const auto args_file = stdfs::path(tmp.path()) / "npx-args";
  // One page that holds one tool: the outer array lists the pages, the inner one the tools of a
  // page.
  const json plan = {{"pages", json::array({json::array({{{"name", "read"}, {"inputSchema", {{"type", "object"}}}}})})}};
  stdfs::create_directories(bin);
  // printf writes one argument to a line, so the file shows where each begins and ends. The script
  // then ignores them and replaces itself with node through exec, so the server takes over the
  // standard input and output that the daemon opened for npx.
  test::write_file(bin / "npx", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\nexec '" +
                                    test::node_binary() + "' '" + kStandIn + "' '" + kSdk + "' '" + plan.dump() + "'\n");
  stdfs::permissions(bin / "npx", stdfs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  const auto [status, answer] = ask("POST", "/capability-manager/mcp-connectors/inspect",
                                    {{"name", "files"}, {"package", "@acme/files@1.2.0"}, {"args", {"A", "B"}}});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(status, 200) << answer.dump();
  // A package source turns into an npx command: "--yes", the package with its version, then the
  // caller's own arguments A and B in order.
  EXPECT_EQ(test::read_file(args_file), "--yes\n@acme/files@1.2.0\nA\nB\n");
  EXPECT_EQ(answer["command"], "npx");
  EXPECT_EQ(answer["args"], json({"--yes", "@acme/files@1.2.0", "A", "B"}));
  EXPECT_EQ(answer["transport"], "stdio");
  EXPECT_EQ(answer["url"], nullptr);
  EXPECT_EQ(answer["tools"][0]["tool_id"], "read");
  // The expected identity is worked out from "@acme/files", without the version, although the
  // arguments carry 1.2.0. The version thus shows in the arguments but makes no difference to the
  // identity.
  EXPECT_EQ(answer["identity"],
            *capabilities::direct_mcp_identity("files", "npx", std::nullopt, std::vector<std::string>{"--yes", "@acme/files"}));
  const auto file = inspections() / ("mcp-" + answer["inspection_id"].get<std::string>() + ".json");
  // The stored text, keys in their written order.
  const auto stored = test::read_file(file);
  // The id, identity and digest are taken from the answer, since the id is new on each run. The
  // input is stored as resolved: the command is npx and package is null, although the request
  // named a package and no command.
  const std::string golden =
      R"({"inspection_id":")" + answer["inspection_id"].get<std::string>() + R"(","identity":")" +
      answer["identity"].get<std::string>() + R"(","content_digest":")" +
      answer["content_digest"].get<std::string>() +
      R"(","input":{"name":"files","description":"","command":"npx","url":null,)"
      R"("args":["--yes","@acme/files@1.2.0","A","B"],"environment":[],"package":null,)"
      R"("config_path":null},"tools":[{"tool_id":"read","name":"read",)";
  // Only the beginning is compared, up to the tool's name; what follows in the tool's entry is
  // left open.
  EXPECT_EQ(stored.substr(0, golden.size()), golden);

  // The same server imported from a configuration file, with an empty name and description.
  {
    ::setenv("MCP_ROUTES_TOKEN", "v", 1);
    const auto config = stdfs::path(tmp.path()) / "mcp.json";
    // Here node is launched directly, with the same script and plan as behind npx. The environment
    // entry refers to a host variable by name, which has to be set while both inspections run.
    test::write_file(config, json({{"mcpServers",
                                    {{"files",
                                      {{"command", test::node_binary()},
                                       {"args", {kStandIn, kSdk, plan.dump()}},
                                       {"env", {{"TOKEN", "${MCP_ROUTES_TOKEN}"}}}}}}}})
                                 .dump());
    // The empty name and description are filled in from the file: the name is the key "files"
    // under mcpServers. The arguments and the environment come from the file's entry too, so
    // "ignored" must not turn up in the answer.
    const auto body = json{{"name", ""}, {"description", ""}, {"config_path", config.string()},
                           {"args", {"ignored"}}, {"environment", json::array()}};
    const auto [first_status, first] = ask("POST", "/capability-manager/mcp-connectors/inspect", body);
    const auto [second_status, second] = ask("POST", "/capability-manager/mcp-connectors/inspect", body);
    ::unsetenv("MCP_ROUTES_TOKEN");
    ASSERT_EQ(first_status, 200) << first.dump();
    ASSERT_EQ(second_status, 200) << second.dump();
    EXPECT_EQ(first["name"], "files");
    EXPECT_EQ(first["description"], "Imported files MCP Connector");
    EXPECT_EQ(first["args"], json({kStandIn, kSdk, plan.dump()}));
    // The answer lists the pair of names, TOKEN and the host variable it is read from, and not the
    // value "v".
    EXPECT_EQ(first["environment"], json::parse(R"([{"connector_name":"TOKEN","host_name":"MCP_ROUTES_TOKEN"}])"));
    // Inspecting the same source twice gives two inspections, each with its own id, but one
    // identity and one digest, since those depend on what was found and not on when.
    EXPECT_NE(first["inspection_id"], second["inspection_id"]);
    EXPECT_EQ(first["identity"], second["identity"]);
    EXPECT_EQ(first["content_digest"], second["content_digest"]);
  }
  // One file from the package and two from the configuration file. None of the three inspections
  // was reported to the platform.
  EXPECT_EQ(inspection_files(), 3u);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(McpRoutes, InstallOnlyWhatWasShownAndOnlyOnce) {
  // Stores an inspection by hand, so that installing can be tested without launching a server.
  // file_id goes into the file's name and inner_id into its text, so a test can make them
  // disagree; extra is placed before the closing brace, to add keys. The returned digest is what
  // install has to be given.
  const auto write_inspection = [&](const support::Uuid& file_id, const support::Uuid& inner_id,
                                    const std::string& name, const std::string& extra = "") {
    const auto digest = *capabilities::standalone_mcp_content_digest(name, false, {});
    const auto identity = *capabilities::direct_mcp_identity(name, "server", std::nullopt, {});
    const std::string text = R"({"inspection_id":")" + inner_id.to_string() + R"(","identity":")" + identity +
                             R"(","content_digest":")" + digest + R"(","input":{"name":")" + name +
                             R"(","description":"Serves","command":"server","url":null,"args":[],"environment":[],)"
                             R"("package":null,"config_path":null},"tools":[])" + extra + "}";
    // No inspection has run in this test, so the directory may not exist yet.
    stdfs::create_directories(inspections());
    test::write_file(inspections() / ("mcp-" + file_id.to_string() + ".json"), text);
    return digest;
  };
  const auto install = [&](const support::Uuid& id, const std::string& digest) {
    return ask("POST", "/capability-manager/mcp-connectors/install",
               {{"inspection_id", id.to_string()}, {"expected_content_digest", digest}});
  };
  const auto id = support::Uuid::v7();
  const auto digest = write_inspection(id, id, "files");
  const auto file = inspections() / ("mcp-" + id.to_string() + ".json");

  // A digest other than the stored one means that the caller confirmed something else. The refusal
  // keeps the file, which is why the right digest still works two lines below.
  EXPECT_EQ(install(id, std::string(64, '0')), std::make_pair(422, refusal("mcp_inspection_changed")));
  EXPECT_TRUE(stdfs::exists(file));
  const auto [status, installed] = install(id, digest);
  ASSERT_EQ(status, 200) << installed.dump();
  EXPECT_EQ(installed["name"], "files");
  EXPECT_EQ(installed["tool_count"], 0);
  EXPECT_EQ(installed["readiness"], "ready");
  // A successful install uses the inspection up and makes one catalog report. The repeated request
  // then finds no file and gets 404, where a changed inspection gets 422.
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(reports(), 1u);
  const auto [again, unavailable] = install(id, digest);
  EXPECT_EQ(again, 404);
  EXPECT_EQ(unavailable["error"]["code"], "mcp_inspection_unavailable");

  // Copied under another id: the id inside differs.
  const auto copied = support::Uuid::v7();
  write_inspection(copied, support::Uuid::v7(), "files");
  // The digest of the first inspection fits this one as well, because the helper derives it from
  // the name alone and both are "files". The differing id is therefore all that can cause the
  // refusal.
  EXPECT_EQ(install(copied, digest), std::make_pair(422, refusal("mcp_inspection_changed")));
  // An inspection stored with its input keys in byte order installs all the same.
  {
    const auto sorted = support::Uuid::v7();
    const auto name = std::string("sorted");
    const auto sorted_digest = *capabilities::standalone_mcp_content_digest(name, false, {});
    const auto identity = *capabilities::direct_mcp_identity(name, "server", std::nullopt, {});
    test::write_file(inspections() / ("mcp-" + sorted.to_string() + ".json"),
                     R"({"inspection_id":")" + sorted.to_string() + R"(","identity":")" + identity +
                         R"(","content_digest":")" + sorted_digest +
                         R"(","input":{"args":[],"command":"server","config_path":null,)"
                         R"("description":"Serves","environment":[],"name":"sorted",)"
                         R"("package":null,"url":null},"tools":[]})");
    const auto [sorted_status, sorted_installed] = install(sorted, sorted_digest);
    ASSERT_EQ(sorted_status, 200) << sorted_installed.dump();
    EXPECT_EQ(sorted_installed["name"], "sorted");
    // The second successful install makes the second report.
    EXPECT_EQ(reports(), 2u);
  }
  // A key that a stored inspection does not have.
  const auto odd = support::Uuid::v7();
  write_inspection(odd, odd, "files", R"(,"extra":1)");
  // The id and the digest are both right here, so the extra key alone is refused, and with a code
  // of its own.
  EXPECT_EQ(install(odd, digest).second["error"]["code"], "mcp_inspection_invalid");
  // The store refuses what the inspection accepted; the file stays for a later attempt.
  const auto unnamed = support::Uuid::v7();
  // An empty name has a digest and an identity like any other, so the request gets past the
  // inspection checks and fails only in the store.
  const auto unnamed_digest = write_inspection(unnamed, unnamed, "");
  EXPECT_EQ(install(unnamed, unnamed_digest),
            std::make_pair(422, refusal("mcp_install_failed", "MCP Connector name is invalid")));
  EXPECT_TRUE(stdfs::exists(inspections() / ("mcp-" + unnamed.to_string() + ".json")));
  // Still 2: the refused installs since then have reported nothing.
  EXPECT_EQ(reports(), 2u);

  // The preflight: every requirement in order, the first unmet one named.
  const auto preflight = [&](const json& identities) {
    json requirements = json::array();
    for (const auto& identity : identities) requirements.push_back({{"connector_identity", identity}});
    return ask("POST", "/capability-manager/requirements/mcp-preflight", {{"requirements", requirements}});
  };
  EXPECT_EQ(preflight(json::array()), std::make_pair(200, json({{"status", "ready"}})));
  // The installed identity is passed over, and of the two missing ones the answer names the
  // earlier. The HTTP status is 200 all the same: the verdict is in the status field of the body.
  EXPECT_EQ(preflight({installed["identity"], "direct:0000000000000000/gone", "direct:1111111111111111/gone"}),
            std::make_pair(200, json({{"requirement", "direct:0000000000000000/gone"}, {"status", "unavailable"}})));
  EXPECT_EQ(preflight({installed["identity"]}), std::make_pair(200, json({{"status", "ready"}})));
}

// The routes' writers on a full disk and past a file-size limit: the answer names the cause, and
// neither the inspection nor the install leaves a file behind; once the space is back the same
// inspection installs.
TEST_F(McpRoutes, WritesThatFailNameTheirCauseAndLeaveNothing) {
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  const json plan = {
      {"pages",
       json::array({json::array({{{"name", "read"}, {"inputSchema", {{"type", "object"}}}}})})}};
  const json server = {{"name", "files"},
                       {"description", "Reads files"},
                       {"command", test::node_binary()},
                       {"args", {kStandIn, kSdk, plan.dump()}}};
  // The file system holds 1 MiB, small enough to fill quickly. It may fail to mount, in which case
  // only the full-disk case is passed over and the file-size case still runs.
  test::SmallFilesystem small(stdfs::path(tmp.path()) / "small", 1 << 20);
  struct Case {
    std::string name;
    stdfs::path capabilities;
    // The system's own text for the error, looked for inside the reason, so that the wording
    // around it may change.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"full disk", small.path() / "capabilities", "No space left on device"},
      {"file-size limit", stdfs::path(tmp.path()) / "limited", "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "full disk" && !small.mounted()) {
      std::cerr << "[ NOTE ] no small file system to fill (" << small.why()
                << "): the full disk is not tried\n";
      continue;
    }
    // Each case gets its own capabilities directory. The state goes with it, or the routes would
    // go on writing to the previous store, while inspections() already looked into the new one.
    store = *capabilities::HostCapabilities::open(c.capabilities);
    state = test_routes::state_for(platform.url(), store, engines::EngineRegistry{json::array()});
    // An inspection to install, stored while there is room.
    const auto [inspected_status, inspected] =
        ask("POST", "/capability-manager/mcp-connectors/inspect", server);
    ASSERT_EQ(inspected_status, 200) << inspected.dump();
    const auto confirm = json{{"inspection_id", inspected["inspection_id"]},
                              {"expected_content_digest", inspected["content_digest"]}};
    // Taken after the first inspection, so it includes the file that the install below needs.
    const auto before = inspection_files();
    {
      // Holds a limit only in the file-size case. Its destructor runs at the end of the block,
      // before the final install, which has to be able to write again.
      std::optional<test::FileSizeLimit> limit;
      if (c.name == "full disk") {
        small.fill();
      } else {
        // 16 bytes is less than the record's opening {"inspection_id":" alone, which takes 18, so
        // the file cannot be written whole.
        limit.emplace(16);
      }
      const auto [status, answer] =
          ask("POST", "/capability-manager/mcp-connectors/inspect", server);
      // The same failure to write is answered with 500 by the inspection but with 422 by the
      // install.
      EXPECT_EQ(status, 500) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], "mcp_inspection_failed");
      EXPECT_NE(answer["error"]["reason"].dump().find(c.cause), std::string::npos) << answer.dump();

      const auto [install_status, refused] =
          ask("POST", "/capability-manager/mcp-connectors/install", confirm);
      EXPECT_EQ(install_status, 422) << refused.dump();
      EXPECT_EQ(refused["error"]["code"], "mcp_install_failed");
      EXPECT_NE(refused["error"]["reason"].dump().find(c.cause), std::string::npos)
          << refused.dump();
      // The filler has to go before the install is tried again. Only EXPECT checks stand between
      // filling the disk and this line, so it is reached even when one of them fails.
      if (c.name == "full disk") stdfs::remove(small.path() / ".filler");
    }
    // An unchanged count says two things: the failed inspection left no file, and the failed
    // install did not use up the stored one.
    EXPECT_EQ(inspection_files(), before);
    std::error_code ec;
    // A directory that was never created also counts as empty. is_empty returns false on an error,
    // so the right-hand side, evaluated after it, accepts the one error that means the directory
    // is missing.
    EXPECT_TRUE(stdfs::is_empty(c.capabilities / "connectors", ec) ||
                ec == std::errc::no_such_file_or_directory);
    EXPECT_TRUE(stdfs::is_empty(c.capabilities / "connector-configurations", ec) ||
                ec == std::errc::no_such_file_or_directory);
    const auto [installed_status, installed] =
        ask("POST", "/capability-manager/mcp-connectors/install", confirm);
    EXPECT_EQ(installed_status, 200) << installed.dump();
  }
}

}  // namespace
}  // namespace velmor::management
