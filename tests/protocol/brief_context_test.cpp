// Brief context envelope, conversation and task briefs, rosters and execution choices.

#include "protocol/brief_context.hpp"

#include <gtest/gtest.h>

#include "protocol/claim.hpp"
#include "protocol/records_test_util.hpp"

namespace velmor::protocol {
namespace {

using namespace test_util;
using nlohmann::json;

const json kRoster = {{"entries", json::array()}};

json channel_brief() {
  return {{"kind", "channel_message"},   {"channel_title", "general"},
          {"source_message_id", kIdA},   {"source_mention_id", kIdB},
          {"responding_agent_id", kIdA}, {"authorizing_member_id", kIdB},
          {"mentions", json::array()},   {"eligible_agents", kRoster}};
}

json qor_brief() {
  return {{"kind", "qor_message"}, {"existing_agents", kRoster}, {"eligible_agents", kRoster}};
}

json referenced_task() {
  return {{"task_id", kIdA},
          {"task_number", 7},
          {"title", "t"},
          {"description", "d"},
          {"state", "open"},
          {"assigned_agent_id", kIdB},
          {"acceptance_criteria", json::array()}};
}

json delegation_task() {
  return {{"task_id", kIdA},
          {"title", "t"},
          {"description", "d"},
          {"acceptance_criteria", json::array()}};
}

json qor_task_brief(json task) { return {{"kind", "qor_task"}, {"task", std::move(task)}}; }

json with(json base, const json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) base[it.key()] = it.value();
  return base;
}
json without(json base, std::initializer_list<const char*> keys) {
  for (const char* k : keys) base.erase(k);
  return base;
}

support::Result<RunBriefContext> read_brief(const json& brief) {
  auto run = read_claimed_run(minimal_claim({{"brief_context", brief}}).dump());
  if (!run) return std::unexpected(run.error());
  if (!run->brief_context) return support::fail("no brief");
  return *run->brief_context;
}

std::string brief_error(const json& brief) {
  return error_of<ClaimedRun>(minimal_claim({{"brief_context", brief}}).dump());
}

TEST(BriefContext, WrittenForms) {
  struct Case {
    const char* name;
    json brief;
    std::string text;  // the compact text form expected back
  };
  const std::string roster = R"({"entries":[]})";
  const std::string ids = std::string(R"("source_message_id":")") + kIdA +
                          R"(","source_mention_id":")" + kIdB + R"(","responding_agent_id":")" +
                          kIdA + R"(","authorizing_member_id":")" + kIdB + "\"";
  const std::vector<Case> cases = {
      {"qor_message with empty referenced_tasks and no choices",
       with(qor_brief(), {{"referenced_tasks", json::array()}, {"execution_choices", nullptr}}),
       R"({"kind":"qor_message","existing_agents":)" + roster + R"(,"eligible_agents":)" + roster +
           "}"},
      {"qor_message with choices",
       with(qor_brief(), {{"execution_choices",
                           {{"engines", {{{"engine_protocol", ""}, {"display_name", "X"}}}},
                            {"models",
                             {{{"id", "a"}, {"display_name", "A"}, {"default", false}},
                              {{"id", "b"}, {"display_name", "B"}, {"default", true}},
                              {{"id", "c"}, {"display_name", "C"}, {"default", true}}}}}}}),
       R"({"kind":"qor_message","existing_agents":)" + roster + R"(,"eligible_agents":)" + roster +
           R"(,"execution_choices":{"engines":[{"engine_protocol":"","display_name":"X"}],)"
           R"("models":[{"id":"a","display_name":"A"},{"id":"b","display_name":"B","default":true},)"
           R"({"id":"c","display_name":"C","default":true}]}})"},
      {"channel_message with referenced task last",
       with(channel_brief(),
            {{"referenced_tasks", {referenced_task()}},
             {"mentions", {{{"agent_id", kIdA}, {"display_name", "Ann"}, {"current", true}}}}}),
       R"({"kind":"channel_message","channel_title":"general",)" + ids +
           R"(,"mentions":[{"agent_id":")" + kIdA +
           R"(","display_name":"Ann","current":true}],"eligible_agents":)" + roster +
           R"(,"referenced_tasks":[{"task_id":")" + kIdA +
           R"(","task_number":7,"title":"t","description":"d","state":"open","assigned_agent_id":")" +
           kIdB + R"(","acceptance_criteria":[],"revision":0,"operation_allowed":false}]})"},
      {"qor_task with null handoff",
       qor_task_brief({{"title", "t"},
                       {"description", "d"},
                       {"acceptance_criteria", json::array()},
                       {"handoff", nullptr}}),
       R"({"kind":"qor_task","task":{"title":"t","description":"d","acceptance_criteria":[]}})"},
      {"qor_task with handoff",
       qor_task_brief(
           {{"title", "t"},
            {"description", "d"},
            {"acceptance_criteria", {"c1"}},
            {"handoff",
             {{"comments",
               {{{"comment_id", kIdA}, {"body", "x"}},
                {{"comment_id", kIdA}, {"member_id", kIdB}, {"agent_id", kIdB}, {"body", "y"}}}},
              {"latest_assessment", nullptr}}}}),
       R"({"kind":"qor_task","task":{"title":"t","description":"d","acceptance_criteria":["c1"],)"
       R"("handoff":{"comments":[{"comment_id":")" +
           std::string(kIdA) + R"(","body":"x"},{"comment_id":")" + kIdA + R"(","member_id":")" +
           kIdB + R"(","agent_id":")" + kIdB + R"(","body":"y"}]}}})"},
      {"task_aggregation with a child without result",
       {{"kind", "task_aggregation"},
        {"children", {{{"task_id", kIdA}, {"assigned_agent_id", kIdB}, {"state", ""}}}},
        {"task", delegation_task()}},
       R"({"kind":"task_aggregation","task":{"task_id":")" + std::string(kIdA) +
           R"(","title":"t","description":"d","acceptance_criteria":[]},"children":[{"task_id":")" +
           kIdA + R"(","assigned_agent_id":")" + kIdB + R"(","state":""}]})"},
      {"task_delegation with responsibility kept empty and dropped when null",
       {{"kind", "task_delegation"},
        {"task", delegation_task()},
        {"eligible_agents",
         {{"entries",
           {{{"agent_id", kIdA}, {"name", "a"}, {"responsibility", ""}},
            {{"agent_id", kIdB}, {"name", "b"}, {"responsibility", nullptr}}}}}}},
       R"({"kind":"task_delegation","task":{"task_id":")" + std::string(kIdA) +
           R"(","title":"t","description":"d","acceptance_criteria":[]},"eligible_agents":)"
           R"({"entries":[{"agent_id":")" +
           kIdA + R"(","name":"a","responsibility":""},{"agent_id":")" + kIdB +
           R"(","name":"b"}]}})"},
  };
  for (const auto& c : cases) {
    auto brief = read_brief(c.brief);
    ASSERT_TRUE(brief) << c.name << ": " << brief.error().message();
    EXPECT_EQ(write_brief_text(*brief), c.text) << c.name;
    // The value form holds the same members with the same values.
    EXPECT_EQ(write_brief_value(*brief), json::parse(c.text)) << c.name;
    auto again = read_brief(json::parse(write_brief_text(*brief)));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *brief) << c.name;
  }
}

TEST(BriefContext, Refusals) {
  const std::string five =
      "expected one of `channel_message`, `qor_message`, `qor_task`, `task_delegation`, "
      "`task_aggregation`";
  json existing_bad = {
      {"entries", {{{"agent_id", kIdA}, {"configuration_revision", 2147483648u}, {"name", "n"}}}}};
  json existing_neg = {
      {"entries", {{{"agent_id", kIdA}, {"configuration_revision", -1}, {"name", "n"}}}}};
  struct Case {
    const char* name;
    json brief;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"case", with(qor_brief(), {{"kind", "Qor_message"}}),
       "unknown variant `Qor_message`, " + five},
      {"hyphen", with(qor_brief(), {{"kind", "qor-message"}}),
       "unknown variant `qor-message`, " + five},
      {"variant name", with(qor_brief(), {{"kind", "QorMessage"}}),
       "unknown variant `QorMessage`, " + five},
      {"other kind's field", with(qor_task_brief(json::object()), {{"eligible_agents", kRoster}}),
       "unknown field `eligible_agents`, expected `task`"},
      {"qor without existing_agents", without(qor_brief(), {"existing_agents"}),
       "missing field `existing_agents`"},
      {"channel without mentions and eligible",
       without(channel_brief(), {"mentions", "eligible_agents"}), "missing field `mentions`"},
      {"mention current as string",
       with(channel_brief(),
            {{"mentions", {{{"agent_id", kIdA}, {"display_name", "A"}, {"current", "true"}}}}}),
       "invalid type: string \"true\", expected a boolean"},
      {"referenced_tasks null", with(qor_brief(), {{"referenced_tasks", nullptr}}),
       "invalid type: null, expected a sequence"},
      {"revision null",
       with(qor_brief(),
            {{"referenced_tasks", {with(referenced_task(), {{"revision", nullptr}})}}}),
       "invalid type: null, expected i64"},
      {"operation_allowed null",
       with(qor_brief(),
            {{"referenced_tasks", {with(referenced_task(), {{"operation_allowed", nullptr}})}}}),
       "invalid type: null, expected a boolean"},
      {"task_number too big",
       with(qor_brief(), {{"referenced_tasks",
                           {with(referenced_task(), {{"task_number", 9223372036854775808u}})}}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"referenced task extra key",
       with(qor_brief(), {{"referenced_tasks", {with(referenced_task(), {{"priority", 1}})}}}),
       "unknown field `priority`, expected one of `task_id`, `task_number`, `title`, "
       "`description`, `state`, `assigned_agent_id`, `acceptance_criteria`, `revision`, "
       "`latest_run_state`, `result_summary`, `operation_allowed`"},
      {"model default null",
       with(qor_brief(),
            {{"execution_choices",
              {{"engines", json::array()},
               {"models", {{{"id", "a"}, {"display_name", "A"}, {"default", nullptr}}}}}}}),
       "invalid type: null, expected a boolean"},
      {"model default string",
       with(qor_brief(),
            {{"execution_choices",
              {{"engines", json::array()},
               {"models", {{{"id", "a"}, {"display_name", "A"}, {"default", "true"}}}}}}}),
       "invalid type: string \"true\", expected a boolean"},
      {"model extra key",
       with(qor_brief(),
            {{"execution_choices",
              {{"engines", json::array()},
               {"models", {{{"id", "a"}, {"display_name", "A"}, {"description", "x"}}}}}}}),
       "unknown field `description`, expected one of `id`, `display_name`, `default`"},
      {"choices without lists", with(qor_brief(), {{"execution_choices", json::object()}}),
       "missing field `engines`"},
      {"roster without entries", with(qor_brief(), {{"eligible_agents", json::object()}}),
       "missing field `entries`"},
      {"roster entries null", with(qor_brief(), {{"eligible_agents", {{"entries", nullptr}}}}),
       "invalid type: null, expected a sequence"},
      {"roster entries object",
       with(qor_brief(), {{"eligible_agents", {{"entries", json::object()}}}}),
       "invalid type: map, expected a sequence"},
      {"roster extra key",
       with(qor_brief(), {{"eligible_agents", {{"entries", json::array()}, {"x", 1}}}}),
       "unknown field `x`, expected `entries`"},
      {"revision out of i32", with(qor_brief(), {{"existing_agents", existing_bad}}),
       "invalid value: integer `2147483648`, expected i32"},
      {"negative revision", with(qor_brief(), {{"existing_agents", existing_neg}}), "<read>"},
      {"proposal agent with revision",
       with(
           qor_brief(),
           {{"eligible_agents",
             {{"entries", {{{"agent_id", kIdA}, {"name", "n"}, {"configuration_revision", 1}}}}}}}),
       "unknown field `configuration_revision`, expected one of `agent_id`, `name`, "
       "`responsibility`"},
      {"handoff without comments",
       qor_task_brief(with(without(delegation_task(), {"task_id"}), {{"handoff", json::object()}})),
       "missing field `comments`"},
      {"aggregation without children",
       {{"kind", "task_aggregation"}, {"task", delegation_task()}},
       "missing field `children`"},
      {"delegation without eligible",
       {{"kind", "task_delegation"}, {"task", delegation_task()}},
       "missing field `eligible_agents`"},
      {"aggregation task without id",
       {{"kind", "task_aggregation"},
        {"task", without(delegation_task(), {"task_id"})},
        {"children", json::array()}},
       "missing field `task_id`"},
      {"qor task with task_id", qor_task_brief(delegation_task()),
       "unknown field `task_id`, expected one of `title`, `description`, `acceptance_criteria`, "
       "`handoff`"},
      {"criterion satisfied as string",
       qor_task_brief(with(without(delegation_task(), {"task_id"}),
                           {{"handoff",
                             {{"comments", json::array()},
                              {"latest_assessment",
                               {{"run_id", kRun},
                                {"agent_id", kIdA},
                                {"summary", "s"},
                                {"criteria", {{{"satisfied", "true"}, {"evidence", "e"}}}}}}}}})),
       "invalid type: string \"true\", expected a boolean"},
      {"task without title and description",
       qor_task_brief({{"acceptance_criteria", json::array()}}), "missing field `title`"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief_error(c.brief), c.error) << c.name;
}

TEST(BriefContext, RecordNamesInErrors) {
  EXPECT_EQ(wire::record_name<QorTaskBriefContext>(), "struct variant RunBriefContext::QorTask");
  EXPECT_EQ(wire::record_name<ReferencedTaskBrief>(), "struct ReferencedTaskBrief");
  EXPECT_EQ(brief_error(json::array({"qor_task"})),
            "invalid type: sequence, expected internally tagged enum RunBriefContext");
}

TEST(BriefContext, ReferencedTaskDefaultsAndNoBrief) {
  auto brief = read_brief(
      with(qor_brief(),
           {{"referenced_tasks",
             {with(referenced_task(), {{"task_number", -1}, {"latest_run_state", nullptr}})}}}));
  ASSERT_TRUE(brief) << brief.error().message();
  const auto& task = std::get<QorMessageBrief>(*brief).referenced_tasks[0];
  EXPECT_EQ(task.task_number, -1);
  EXPECT_EQ(task.revision, 0);
  EXPECT_FALSE(task.latest_run_state);
  EXPECT_FALSE(task.result_summary);
  EXPECT_FALSE(task.operation_allowed);
  const json written = write_brief_value(*brief)["referenced_tasks"][0];
  EXPECT_EQ(written["revision"], 0);
  EXPECT_EQ(written["operation_allowed"], false);
  EXPECT_EQ(written["task_number"], -1);
  EXPECT_FALSE(written.contains("latest_run_state"));
  EXPECT_FALSE(written.contains("result_summary"));

  auto none = read_claimed_run(minimal_claim({{"brief_context", nullptr}}).dump());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->brief_context);
}

}  // namespace
}  // namespace velmor::protocol
