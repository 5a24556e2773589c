/*
 * Checks the two directions of task operations: requests that are read and whose operation is
 * written out again, and receipts that are read from text and written back. Requests are parsed to
 * a JSON value first, so their errors have no position, while receipts are read straight from the
 * body and their errors end in a line and column. The tables share two ids and a set of basic
 * members, and cases append further members to that text.
 */
#include "protocol/task_operation.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

using namespace task_operation_receipt;

// The two ids differ only in their last digit, so a reader that mixed up task and operation would
// fail the comparisons.
const std::string kTask = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kOperation = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// Wraps the members in an operation object next to a valid operation_id. The text is pasted in
// unchanged, so it must be well-formed JSON members without outer braces; otherwise parse throws
// before the reader is reached.
support::Result<RunTaskOperationRequest> request(std::string_view operation_members) {
  return read_task_operation_request(nlohmann::json::parse(R"({"operation_id":")" + kOperation +
                                                           R"(","operation":{)" +
                                                           std::string(operation_members) + "}}"));
}

// Enough members for an operation to read, left without braces so that a case can append more,
// starting with a comma. It is built from kTask, which must therefore be defined above it.
const std::string kBase =
    R"("summary":"done","task_id":")" + kTask + R"(","expected_revision":3,"operation":"complete")";

TEST(TaskOperation, ReadsRequestsAndWritesOperations) {
  struct Case {
    std::string members;
    std::string written;
  };
  // dump() of a plain json object lists its keys sorted, so expected texts are in byte order
  // whatever order the members had on input.
  const std::string plain =
      R"({"expected_revision":3,"operation":"complete","summary":"done","task_id":")" + kTask +
      R"("})";
  // Null for assigned_agent_id, reason or fields counts as absent and is not written, but an empty
  // fields object is kept as {}. Revisions -1, 0 and 9223372036854775807 are accepted: the reader
  // sets no lower bound of zero. A task id in upper case without hyphens comes back in the form of
  // kTask.
  const std::vector<Case> cases = {
      {kBase, plain},
      {kBase + R"(,"assigned_agent_id":null,"reason":null,"fields":null)", plain},
      {R"("summary":"s","task_id":"0190A1B2C3D47E5F8A9B0C1D2E3F4A5B","expected_revision":-1,"operation":"redirect","assigned_agent_id":")" +
           kOperation + R"(")",
       R"({"assigned_agent_id":")" + kOperation +
           R"(","expected_revision":-1,"operation":"redirect","summary":"s","task_id":")" + kTask +
           R"("})"},
      {R"("summary":"s","task_id":")" + kTask +
           R"(","expected_revision":0,"operation":"update_fields","fields":{})",
       R"({"expected_revision":0,"fields":{},"operation":"update_fields","summary":"s","task_id":")" +
           kTask + R"("})"},
      {R"("summary":"s","task_id":")" + kTask +
           R"(","expected_revision":9223372036854775807,"operation":"update_fields","reason":"r","fields":{"priority":"high","acceptance_criteria":["a","b"],"title":"t","description":"d"})",
       R"({"expected_revision":9223372036854775807,"fields":{"acceptance_criteria":["a","b"],"description":"d","priority":"high","title":"t"},"operation":"update_fields","reason":"r","summary":"s","task_id":")" +
           kTask + R"("})"},
  };
  for (const auto& c : cases) {
    auto read = request(c.members);
    ASSERT_TRUE(read) << c.members << "\n" << read.error().full();
    // write_task_operation leaves out the operation id, so it is checked separately here.
    EXPECT_EQ(read->operation_id.to_string(), kOperation);
    EXPECT_EQ(write_task_operation(read->operation).dump(), c.written);
  }
}

TEST(TaskOperation, RefusesFaultyRequests) {
  struct Case {
    std::string members;
    std::string error;
  };
  // Numbers are judged by how they are written: 3.0 is refused as a floating point although it is
  // whole, and 9223372036854775808 is one above the i64 range. In the last case both task_id and
  // operation are absent, and task_id is the one reported.
  const std::vector<Case> cases = {
      {kBase + R"(,"priority":"high")",
       "unknown field `priority`, expected one of `summary`, `task_id`, `expected_revision`, "
       "`operation`, "
       "`assigned_agent_id`, `reason`, `fields`"},
      {R"("summary":"s","task_id":")" + kTask +
           R"(","expected_revision":9223372036854775808,"operation":"o")",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("summary":"s","task_id":")" + kTask + R"(","expected_revision":1.5,"operation":"o")",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("summary":"s","task_id":")" + kTask + R"(","expected_revision":3.0,"operation":"o")",
       "invalid type: floating point `3.0`, expected i64"},
      {kBase + R"(,"fields":{"acceptance_criteria":"one"})",
       R"(invalid type: string "one", expected a sequence)"},
      {kBase + R"(,"fields":{"acceptance_criteria":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {kBase + R"(,"fields":{"state":"open"})",
       "unknown field `state`, expected one of `title`, `description`, `acceptance_criteria`, "
       "`priority`"},
      {kBase + R"(,"fields":[])", "invalid type: sequence, expected struct TaskOperationFields"},
      {R"("summary":"s","task_id":"nope","expected_revision":1,"operation":"o")",
       "UUID parsing failed: "},
      {R"("summary":"s","expected_revision":1)", "missing field `task_id`"},
  };
  for (const auto& c : cases) {
    auto read = request(c.members);
    ASSERT_FALSE(read) << c.members;
    // For this case only the start of the message is pinned. rfind with position 0 can match only
    // at the very beginning, so a result of 0 means that the message starts with the text.
    if (c.error == "UUID parsing failed: ")
      EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
    else
      EXPECT_EQ(read.error().message(), c.error) << c.members;
  }
  // Holds a complete request, for faults in the outer object that request() could not produce
  // because it adds a valid one itself.
  struct Whole {
    std::string value;
    std::string error;
  };
  // In the last case the text has extra at the end, but a parsed json object keeps its keys
  // sorted, which puts extra ahead of operation. Its error is the one expected, not the missing
  // summary of the empty operation.
  for (const auto& c : std::vector<Whole>{
           {R"({})", "missing field `operation_id`"},
           // A fault inside a member comes before a missing member.
           {R"({"operation":{}})", "missing field `summary`"},
           {R"({"operation_id":")" + kOperation + R"("})", "missing field `operation`"},
           {R"({"operation_id":")" + kOperation + R"(","operation":"x"})",
            R"(invalid type: string "x", expected struct TaskOperation)"},
           {"[1,2]", "invalid type: sequence, expected struct RunTaskOperationRequest"},
           {R"({"operation_id":")" + kOperation + R"(","operation":{},"extra":1})",
            "unknown field `extra`, expected `operation_id` or `operation`"},
       }) {
    auto read = read_task_operation_request(nlohmann::json::parse(c.value));
    ASSERT_FALSE(read) << c.value;
    EXPECT_EQ(read.error().message(), c.error) << c.value;
  }
}

TEST(RunTaskOperationReceipt, ReadsAndWritesEachDisposition) {
  // A case is checked twice: body must read as receipt, and that receipt must be written as
  // written.
  struct Case {
    std::string body;
    RunTaskOperationReceipt receipt;
    std::string written;
  };
  const auto task = *support::Uuid::parse(kTask);
  // The accepted cases use both ends of the i32 range, 2147483647 and -2147483648. Superseded
  // writes its reason as null when there is none, unlike an operation, which drops the key.
  // Conflict and unknown_run have no members and ignore extra ones, so revision and x vanish from
  // the written form.
  const std::vector<Case> cases = {
      {R"({"disposition":"accepted","task_id":"0190A1B2C3D47E5F8A9B0C1D2E3F4A5B","revision":2147483647,"state":"done"})",
       Accepted{task, 2147483647, "done"},
       R"({"disposition":"accepted","revision":2147483647,"state":"done","task_id":")" + kTask +
           R"("})"},
      {R"({"revision":-2147483648,"state":"open","task_id":")" + kTask +
           R"(","disposition":"accepted"})",
       Accepted{task, -2147483648, "open"},
       R"({"disposition":"accepted","revision":-2147483648,"state":"open","task_id":")" + kTask +
           R"("})"},
      {R"({"disposition":"rejected","reason":"stale revision"})", Rejected{"stale revision"},
       R"({"disposition":"rejected","reason":"stale revision"})"},
      {R"({"disposition":"superseded","state":"closed"})", Superseded{"closed", std::nullopt},
       R"({"disposition":"superseded","reason":null,"state":"closed"})"},
      {R"({"disposition":"superseded","state":"closed","reason":"r"})", Superseded{"closed", "r"},
       R"({"disposition":"superseded","reason":"r","state":"closed"})"},
      {R"({"disposition":"conflict","revision":1})", Conflict{}, R"({"disposition":"conflict"})"},
      {R"({"disposition":"unknown_run","x":[]})", UnknownRun{}, R"({"disposition":"unknown_run"})"},
  };
  for (const auto& c : cases) {
    auto read = read_task_operation_receipt(c.body);
    ASSERT_TRUE(read) << c.body << "\n" << read.error().full();
    EXPECT_EQ(*read, c.receipt) << c.body;
    EXPECT_EQ(write_task_operation_receipt(*read).dump(), c.written);
  }
}

TEST(RunTaskOperationReceipt, RefusesFaults) {
  struct Case {
    std::string body;
    std::string error;  // without the position
  };
  // Variants that have members are strict where conflict and unknown_run are not: an extra key is
  // refused. The revision 2147483648 is one above the i32 range. An accepted receipt with nothing
  // else lacks three members and reports task_id, the first of them.
  const std::vector<Case> cases = {
      {R"({"disposition":"accepted","task_id":")" + kTask +
           R"(","revision":2147483648,"state":"s"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"disposition":"accepted","task_id":")" + kTask +
           R"(","revision":1,"state":"s","extra":1})",
       "unknown field `extra`, expected one of `task_id`, `revision`, `state`"},
      {R"({"disposition":"accepted","revision":1,"state":"s"})", "missing field `task_id`"},
      {R"({"disposition":"accepted"})", "missing field `task_id`"},
      {R"({"disposition":"rejected","reason":"r","extra":1})",
       "unknown field `extra`, expected `reason`"},
      {R"({"disposition":"superseded"})", "missing field `state`"},
      {R"({"disposition":"Conflict"})",
       "unknown variant `Conflict`, expected one of `accepted`, `rejected`, `superseded`, "
       "`conflict`, `unknown_run`"},
      {"[\"conflict\"]",
       "invalid type: sequence, expected internally tagged enum RunTaskOperationReceipt"},
      {"null", "invalid type: null, expected internally tagged enum RunTaskOperationReceipt"},
  };
  for (const auto& c : cases) {
    auto read = read_task_operation_receipt(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message(),
              c.error + " at line 1 column " + std::to_string(c.body.size()))
        << c.body;
  }
}

}  // namespace
}  // namespace velmor::protocol
