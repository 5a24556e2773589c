// The Run input: messages with attachments, or a task with its continuation comment.

#include "protocol/run_input.hpp"

#include <gtest/gtest.h>

#include "protocol/claim.hpp"
#include "protocol/records_test_util.hpp"

namespace velmor::protocol {
namespace {

using namespace test_util;
using nlohmann::json;

// Builds an attachment with its six keys, then sets the members of changes over it. A change can
// replace a key or add an unknown one, but cannot take one away; a case for a missing key has to
// erase it from the result.
json attachment(json changes = json::object()) {
  json a = {{"attachment_id", kIdA},     {"message_id", kIdB}, {"name", "a.png"},
            {"media_type", "image/png"}, {"size_bytes", 12},   {"content_digest", "ab"}};
  for (auto it = changes.begin(); it != changes.end(); ++it) a[it.key()] = it.value();
  return a;
}

// Leaves out attachments on purpose: such a message still reads, and is written back with an empty
// list. Cases that expect the same value back therefore pass attachments themselves.
json message(json changes = json::object()) {
  json m = {{"message_id", kIdB}, {"role", "member"}, {"body", "hi"}};
  for (auto it = changes.begin(); it != changes.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Puts both lists in as given and does not check directives against messages, so a case can name
// an id that no message has.
json messages_input(json messages, json directives = json::array()) {
  return {{"kind", "messages"},
          {"messages", std::move(messages)},
          {"directive_message_ids", std::move(directives)}};
}

// Reads the input by way of a whole claim: minimal_claim replaces its default task input with this
// one, the claim is dumped to text, and read_claimed_run parses that. An error anywhere in the
// claim is passed on, so the other claim members must stay valid for a case to say something about
// the input.
support::Result<RunInput> read_input(const json& input) {
  auto run = read_claimed_run(minimal_claim({{"input", input}}).dump());
  if (!run) return std::unexpected(run.error());
  return run->input;
}

// Takes the same route through a claim, but error_of cuts off the position, which would otherwise
// shift with the length of the claim text. If the input is accepted the result is "<read>", so a
// missing refusal shows up as a plain mismatch.
std::string input_error(const json& input) {
  return error_of<ClaimedRun>(minimal_claim({{"input", input}}).dump());
}

TEST(RunInput, ReadsAndWritesBack) {
  struct Case {
    const char* name;
    json input;
    json written;  // the value form expected back
  };
  // Sizes are signed and a negative one is kept, so -1 must come back unchanged.
  json with_attachment = message({{"attachments", {attachment({{"size_bytes", -1}})}}});
  // Where written differs from input, the reader has settled on one form: a missing attachments
  // key becomes [], and a null producing_run_id or continuation_comment disappears. The
  // repeated-ids case has two messages with the same id and a directive that matches neither, and
  // both are kept.
  const std::vector<Case> cases = {
      {"empty messages", messages_input(json::array()), messages_input(json::array())},
      {"message without attachments gains an empty list", messages_input({message()}, {kIdB}),
       messages_input({message({{"attachments", json::array()}})}, {kIdB})},
      {"null producing run is dropped",
       messages_input({message({{"producing_run_id", nullptr}, {"attachments", json::array()}})}),
       messages_input({message({{"attachments", json::array()}})})},
      {"negative size and agent role kept",
       messages_input({with_attachment, message({{"role", "agent"},
                                                 {"producing_run_id", kRun},
                                                 {"attachments", json::array()}})}),
       messages_input({with_attachment, message({{"role", "agent"},
                                                 {"producing_run_id", kRun},
                                                 {"attachments", json::array()}})})},
      {"unrelated directive id and repeated ids",
       messages_input(
           {message({{"attachments", json::array()}}), message({{"attachments", json::array()}})},
           {kIdA}),
       messages_input(
           {message({{"attachments", json::array()}}), message({{"attachments", json::array()}})},
           {kIdA})},
      {"task without comment",
       {{"kind", "task"}, {"task_id", kIdA}, {"body", "b"}},
       {{"kind", "task"}, {"task_id", kIdA}, {"body", "b"}}},
      {"task with null comment",
       {{"continuation_comment", nullptr}, {"kind", "task"}, {"task_id", kIdA}, {"body", "b"}},
       {{"kind", "task"}, {"task_id", kIdA}, {"body", "b"}}},
      {"task with comment",
       {{"kind", "task"},
        {"task_id", kIdA},
        {"body", "b"},
        {"continuation_comment", {{"comment_id", kIdB}, {"body", "go on"}}}},
       {{"kind", "task"},
        {"task_id", kIdA},
        {"body", "b"},
        {"continuation_comment", {{"comment_id", kIdB}, {"body", "go on"}}}}},
  };
  for (const auto& c : cases) {
    auto input = read_input(c.input);
    ASSERT_TRUE(input) << c.name << ": " << input.error().message();
    // Compares JSON values, not text, so the order in which a case lists its keys does not matter.
    EXPECT_EQ(write_run_input_value(*input), c.written) << c.name;
  }
}

TEST(RunInput, Refusals) {
  struct Case {
    json input;
    std::string error;
  };
  // Kinds and roles match by exact spelling, and a task may not carry the messages key of the
  // other kind. The size 9223372036854775808 is 2^63, one above the largest i64, and 1.5 is
  // refused, not rounded. "not-a-uuid" has the 10 characters that its error counts.
  const std::vector<Case> cases = {
      {{{"kind", "Messages"}}, "unknown variant `Messages`, expected `messages` or `task`"},
      {{{"kind", "TASK"}}, "unknown variant `TASK`, expected `messages` or `task`"},
      {{{"kind", "message"}}, "unknown variant `message`, expected `messages` or `task`"},
      {{{"task_id", kIdA}, {"body", "b"}}, "missing field `kind`"},
      {{{"kind", "task"}, {"task_id", kIdA}, {"body", "b"}, {"messages", json::array()}},
       "unknown field `messages`, expected one of `task_id`, `body`, `continuation_comment`"},
      {messages_input({message({{"attachments", nullptr}})}),
       "invalid type: null, expected a sequence"},
      {messages_input({message({{"role", "user"}})}),
       "unknown variant `user`, expected `member` or `agent`"},
      {messages_input(
           {message({{"attachments", {attachment({{"size_bytes", 9223372036854775808u}})}}})}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {messages_input({message({{"attachments", {attachment({{"size_bytes", 1.5}})}}})}),
       "invalid type: floating point `1.5`, expected i64"},
      {messages_input({message({{"attachments", {attachment({{"url", "https://x"}})}}})}),
       "unknown field `url`, expected one of `attachment_id`, `message_id`, `name`, `media_type`, "
       "`size_bytes`, `content_digest`"},
      {[] {
         // Setting the key to null would test a null value instead of an absent key, so it is
         // erased from a finished attachment.
         json a = attachment();
         a.erase("content_digest");
         return messages_input({message({{"attachments", {a}}})});
       }(),
       "missing field `content_digest`"},
      {messages_input(json::array(), {"not-a-uuid"}),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_error(c.input), c.error) << c.input.dump();
}

TEST(RunInput, MinimumSizeReads) {
  // The smallest i64 is written as a subtraction because 9223372036854775808 does not fit a signed
  // literal before the minus is applied.
  auto input = read_input(messages_input(
      {message({{"attachments", {attachment({{"size_bytes", -9223372036854775807LL - 1}})}}})}));
  ASSERT_TRUE(input) << input.error().message();
  // std::get throws if the variant holds a task, so this line also checks that the input was read
  // as messages.
  const auto& a = std::get<RunInputMessages>(*input).messages[0].attachments[0];
  EXPECT_EQ(a.size_bytes, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace velmor::protocol
