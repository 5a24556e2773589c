/*
 * Checks how a claimed Run becomes the start_run message for the engine worker.
 * project_worker_input first turns the Run's input into JSON, swapping attachments for local file
 * paths; start_run_message_with_input then joins that JSON with the model, provider, directories
 * and capability projection. Building the message also touches the disk, as it creates the
 * artifact directory and writes the platform skills, so these tests pass a temporary scratch
 * directory. Failures of the second step come back as a RunFailureReason, not as an error with a
 * message.
 */
#include "runs/start_message.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/claimed_runs.hpp"
#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using protocol::RunFailureReason;

const auto kRun = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d");
const auto kConversation = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60");
const auto kTask = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61");
const auto kMessage = *support::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto kFirst = *support::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const auto kSecond = *support::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");

protocol::ClaimedRun pi_run() { return test::pi_claimed_run(kRun, kConversation, kMessage); }

// Attachments built here differ in their id alone, so a mix-up between two of them shows in the
// projected path and nowhere else.
protocol::RunInputAttachment attachment(const support::Uuid& id) {
  return {id, kMessage, "a.png", "image/png", 3, std::string(64, 'a')};
}

TEST(ProjectWorkerInput, AttachmentsBecomeNameMediaTypeAndPath) {
  auto run = pi_run();
  // Refers into run.input, so changing it changes what is projected next. It must not be used
  // after run.input is assigned a task below.
  auto& messages = std::get<protocol::RunInputMessages>(run.input);
  // Empty attachment lists stay empty arrays.
  auto unchanged = project_worker_input(run.input, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, protocol::write_run_input_value(run.input));
  EXPECT_EQ((*unchanged)["messages"][0]["attachments"], json::array());

  messages.messages[0].attachments = {attachment(kFirst), attachment(kSecond)};
  auto projected =
      project_worker_input(run.input, {{kFirst, "/s/input/1"}, {kSecond, "/s/input/2"}});
  ASSERT_TRUE(projected) << projected.error().full();
  // Exact equality: name and media type come from the attachment, the path comes from the map, and
  // the attachment's other fields are not passed on. The order is that of the message, not of the
  // map.
  EXPECT_EQ((*projected)["messages"][0]["attachments"],
            json::parse(R"([{"media_type":"image/png","name":"a.png","path":"/s/input/1"},
                            {"media_type":"image/png","name":"a.png","path":"/s/input/2"}])"));
  EXPECT_EQ((*projected)["messages"][0]["body"], "hi");

  // A file for another attachment does not stand in for the missing one.
  auto missing = project_worker_input(run.input, {{kFirst, "/s/input/1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "attachment path missing");

  // A task input has no attachments to rewrite, so its projection equals the protocol's own form.
  run.input = protocol::RunInputTask{kTask, "task body", std::nullopt};
  EXPECT_EQ(project_worker_input(run.input, {}).value(),
            protocol::write_run_input_value(run.input));
}

TEST(StartRunMessage, MessageRunKeysInByteOrder) {
  test::TempDir temp;
  const stdfs::path scratch = temp.path();
  auto run = pi_run();
  auto input = project_worker_input(run.input, {}).value();
  auto message = start_run_message_with_input(run, input, scratch, scratch / "artifact-output",
                                              "/work/dir", nullptr);
  ASSERT_TRUE(message);
  // Nothing created this directory beforehand; building the message did.
  EXPECT_TRUE(stdfs::is_directory(scratch / "artifact-output"));
  const std::string r = kRun.to_string();
  // This Run has no task of its own, so the Run id stands in for task_id as well as turn_id, while
  // the conversation id is the session.
  const json expected = {
      {"artifact_output_directory", (scratch / "artifact-output").string()},
      {"credits_attribution",
       {{"session_id", kConversation.to_string()}, {"task_id", r}, {"turn_id", r}}},
      {"enabled_structured_results", json::array()},
      {"engine_protocol", "pi"},
      {"input", input},
      {"instructions", "Be brief."},
      {"managed_provider", {{"base_url", "https://provider.example"}, {"bearer", "per-run"}}},
      {"message_type", "start_run"},
      {"model_execution", protocol::write_model_execution_value(run.resolved_model->execution)},
      {"model_id", "model-1"},
      {"protocol_version", 1},
      {"request_id", r},
      {"run_id", r},
      {"run_scratch_directory", scratch.string()},
      {"workspace_working_directory", "/work/dir"},
  };
  // Comparing whole objects also rules out extra keys: with a null projection there is no
  // mcp_servers and no skill_view.
  EXPECT_EQ(*message, expected);
  const auto line = message->dump();
  // Object equality says nothing about order, so the text is checked too: one key must open the
  // line, another must close it, and the nested provider object must be sorted as well.
  EXPECT_EQ(line.find("{\"artifact_output_directory\""), 0u);
  EXPECT_LT(line.find("\"base_url\""), line.find("\"bearer\""));
  EXPECT_EQ(line.rfind("\"workspace_working_directory\":\"/work/dir\"}"),
            line.size() - std::string("\"workspace_working_directory\":\"/work/dir\"}").size());
}

TEST(StartRunMessage, TaskRunWithSkillsTraceAndProjection) {
  test::TempDir temp;
  const stdfs::path scratch = temp.path();
  auto run = pi_run();
  run.input = protocol::RunInputTask{kTask, "task body", std::nullopt};
  run.trace = protocol::TraceCoverage{"full", {"turn"}, {}};
  run.platform_skills = {{"velmor-search", "---\nname: velmor-search\ndescription: d\n---\nbody"}};

  // An empty projection differs from a null one: it still yields an mcp_servers key, holding an
  // empty object.
  CapabilityProjection empty;
  auto plain =
      start_run_message_with_input(run, json::object(), scratch, std::nullopt, "/w", &empty);
  ASSERT_TRUE(plain);
  // Here the input carries a real task id, which takes the place of the Run id used for message
  // Runs.
  EXPECT_EQ((*plain)["credits_attribution"]["task_id"], kTask.to_string());
  EXPECT_EQ((*plain)["platform_skill_directory"], (scratch / "platform-skills").string());
  const std::string instructions = (*plain)["instructions"];
  // rfind from position 0 matches a prefix only. The Run's own instructions stay in front and the
  // platform text follows after a blank line.
  EXPECT_EQ(instructions.rfind("Be brief.\n\nPlatform methods", 0), 0u);
  EXPECT_TRUE(stdfs::exists(scratch / "platform-skills" / "velmor-search" / "SKILL.md"));
  EXPECT_EQ((*plain)["trace"], protocol::write_trace_coverage_value(*run.trace));
  EXPECT_EQ((*plain)["mcp_servers"], json::object());
  EXPECT_FALSE(plain->contains("optional_mcp_servers"));
  EXPECT_FALSE(plain->contains("skill_view"));
  EXPECT_FALSE(plain->contains("artifact_output_directory"));

  CapabilityProjection full;
  full.skill_view = "/s/capabilities/skills";
  full.mcp_servers = {{"velmor", {{"url", "http://x"}}}};
  full.optional_mcp_servers = {"docs"};
  // The first call wrote the skills here; with them gone, the second call has to write them anew.
  stdfs::remove_all(scratch / "platform-skills");
  auto with = start_run_message_with_input(run, json::object(), scratch, std::nullopt, "/w", &full);
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)["skill_view"], "/s/capabilities/skills");
  EXPECT_EQ((*with)["optional_mcp_servers"], json::array({"docs"}));
  EXPECT_EQ((*with)["mcp_servers"], full.mcp_servers);

  // Platform skills need a scratch directory to be written to.
  auto no_scratch =
      start_run_message_with_input(run, json::object(), std::nullopt, std::nullopt, "/w", nullptr);
  ASSERT_FALSE(no_scratch);
  EXPECT_EQ(no_scratch.error(), RunFailureReason::runtime_capability_unavailable);
}

TEST(StartRunMessage, RefusedRuns) {
  test::TempDir temp;
  const stdfs::path scratch = temp.path();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below must not capture anything.
    void (*change)(protocol::ClaimedRun&);
    RunFailureReason reason;
  } cases[] = {
      {"no model id", [](auto& r) { r.resolved_model_id.reset(); },
       RunFailureReason::engine_failed},
      {"no model", [](auto& r) { r.resolved_model.reset(); }, RunFailureReason::engine_failed},
      {"other model id", [](auto& r) { r.resolved_model->id = "model-2"; },
       RunFailureReason::engine_failed},
      {"invalid model", [](auto& r) { r.resolved_model->execution.api = "other"; },
       RunFailureReason::engine_failed},
      {"no provider", [](auto& r) { r.managed_provider.reset(); }, RunFailureReason::engine_failed},
      {"bad platform skill",
       [](auto& r) {
         r.platform_skills = {{"search", "no front matter"}};
       },
       RunFailureReason::runtime_capability_unavailable},
  };
  // Starting from a new Run each time keeps the changes from adding up. Model and provider
  // problems give engine_failed; what cannot be set up on the host gives
  // runtime_capability_unavailable.
  for (const auto& c : cases) {
    auto run = pi_run();
    c.change(run);
    auto message =
        start_run_message_with_input(run, json::object(), scratch, std::nullopt, "/w", nullptr);
    ASSERT_FALSE(message) << c.what;
    EXPECT_EQ(message.error(), c.reason) << c.what;
  }
  // An artifact directory below a file cannot be created.
  test::write_file(temp / "file", "x");
  // A path component that is a regular file makes the creation fail even for a privileged user,
  // which a read-only directory would not.
  auto blocked = start_run_message_with_input(pi_run(), json::object(), scratch,
                                              scratch / "file" / "artifact-output", "/w", nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), RunFailureReason::runtime_capability_unavailable);
}

}  // namespace
}  // namespace velmor::runs
