/*
 * Checks how a NativeSession keeps, in native-session.json, what an engine has already been given,
 * and when that record may be resumed. prepare() loads the file, begin() writes the native id with
 * dirty set, and complete() adds the run's ids and clears dirty. A file that is still dirty or
 * does not fit is dropped in favour of an empty record with history replay. The last tests cover a
 * session without a directory and the two ways a record is reset in memory.
 */
#include "engines/native_session.hpp"

#include <filesystem>

#include "gtest/gtest.h"
#include "support/digest.hpp"
#include "support/process.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using support::Uuid;

const Uuid kRun = *Uuid::parse("0190b000-0000-7000-8000-000000000001");
const Uuid kEarlierRun = *Uuid::parse("0190b000-0000-7000-8000-000000000002");
// The first two are messages of the input below. kGone is in no input, so a record naming it
// refers to a message that has disappeared.
const Uuid kFirst = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kSecond = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kGone = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// The second message is the request; the first is earlier history.
protocol::ClaimedRun messages_run() {
  protocol::ClaimedRun run;
  run.run_id = kRun;
  run.engine_protocol = "claude";
  protocol::RunInputMessage first;
  first.message_id = kFirst;
  first.body = "earlier";
  protocol::RunInputMessage second;
  second.message_id = kSecond;
  second.body = "now";
  run.input = protocol::RunInputMessages{{first, second}, {kSecond}};
  return run;
}

// Only the input differs from messages_run(), so a different outcome for the same file comes from
// the kind of input.
protocol::ClaimedRun task_run() {
  protocol::ClaimedRun run = messages_run();
  run.input = protocol::RunInputTask{kFirst, "do it", std::nullopt};
  return run;
}

// message_ids is pasted into the array as it is: callers pass UUIDs already quoted and separated
// by commas. The digest key is left out, and such a record must still load.
std::string record_text(const std::string& native_id, const std::string& message_ids,
                        bool dirty = false) {
  return R"({"native_id":")" + native_id + R"(","message_ids":[)" + message_ids +
         R"(],"run_ids":[")" + kEarlierRun.to_string() + R"("],"dirty":)" +
         (dirty ? "true" : "false") + "}";
}

TEST(NativeSessionPrepare, RecordFiles) {
  const std::string seen_first = "\"" + kFirst.to_string() + "\"";
  const std::string seen_gone = seen_first + ",\"" + kGone.to_string() + "\"";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    protocol::ClaimedRun run;
    // These two are not opposites. Without a file both are false: there is nothing to resume, and
    // nothing was lost that would need replaying.
    bool resumed;
    bool replay;
  };
  // The last two cases share one file. It records kFirst and kGone while the message input holds
  // kFirst and kSecond, so kGone is unmatched and the record is dropped. A task input has no
  // message list to match, and the same record resumes.
  const Case cases[] = {
      {"no file: a first Run", std::nullopt, messages_run(), false, false},
      {"a clean record", record_text("s-1", seen_first), messages_run(), true, false},
      {"an unknown key is ignored",
       R"({"future":{"x":[1]},"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":false})",
       messages_run(), true, false},
      {"instructions digest null",
       R"({"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":false,"instructions_sha256":null})",
       messages_run(), true, false},
      {"an empty object", "{}", messages_run(), false, true},
      {"empty file", "", messages_run(), false, true},
      {"invalid JSON", R"({"native_id":"s-1",)", messages_run(), false, true},
      {"a duplicated key",
       R"({"native_id":"s-1","native_id":"s-2","message_ids":[],"run_ids":[],"dirty":false})",
       messages_run(), false, true},
      {"a value of the wrong type",
       R"({"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":"no"})", messages_run(), false,
       true},
      {"a message id that is no UUID",
       R"({"native_id":"s-1","message_ids":["m-1"],"run_ids":[],"dirty":false})", messages_run(),
       false, true},
      {"no dirty key", R"({"native_id":"s-1","message_ids":[],"run_ids":[]})", messages_run(),
       false, true},
      {"a dirty record", record_text("s-1", seen_first, true), messages_run(), false, true},
      {"an empty native id", record_text("", seen_first), messages_run(), false, true},
      {"a recorded message no longer in the input", record_text("s-1", seen_gone), messages_run(),
       false, true},
      {"the same record with a task input", record_text("s-1", seen_gone), task_run(), true, false},
  };
  // A new directory for each case keeps one case's file from being read by the next.
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file) test::write_file(dir / "native-session.json", *c.file);
    auto session = NativeSession::prepare(stdfs::path(dir.path()), c.run);
    // Unusable content is not an error: prepare() must succeed and report the loss through
    // replay_history alone.
    ASSERT_TRUE(session) << c.what << ": " << session.error().full();
    EXPECT_EQ(session->path, stdfs::path(dir / "native-session.json")) << c.what;
    EXPECT_EQ(session->record.native_id, c.resumed ? "s-1" : "") << c.what;
    // The whole record must be blank, not just the native id. Message ids left over from a dirty
    // file would make the prompt skip messages that the new engine session has never seen.
    if (!c.resumed) {
      EXPECT_EQ(session->record, NativeSessionRecord{}) << c.what;
    }
    EXPECT_EQ(session->replay_history, c.replay) << c.what;
  }
}

TEST(NativeSessionPrepare, AFileThatCannotBeReadFailsThePreparation) {
  test::TempDir dir;
  // A directory under the file's name exists but cannot be read as a file. Unlike a missing file
  // or broken content, this must surface as an error instead of a fresh start.
  stdfs::create_directory(dir / "native-session.json");
  EXPECT_FALSE(NativeSession::prepare(stdfs::path(dir.path()), messages_run()));
}

TEST(NativeSession, TurnsAreRecordedAndResumed) {
  test::TempDir dir;
  const stdfs::path directory = dir.path();
  const auto file = dir / "native-session.json";
  const auto run = messages_run();

  auto session = NativeSession::prepare(directory, run);
  ASSERT_TRUE(session);
  // A turn that ends without a native id writes nothing.
  ASSERT_TRUE(session->complete(run));
  // A record without a native id would give the next run nothing to resume.
  EXPECT_FALSE(stdfs::exists(file));

  // A save that the end of the process cut short left its temporary behind.
  test::write_file(dir / "native-session.tmp", "partial");
  ASSERT_TRUE(session->begin("s-1"));
  // dirty reaches the disk when the turn begins, so a process that dies before complete() leaves a
  // file that the next prepare() refuses.
  EXPECT_EQ(test::read_file(file),
            R"({"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":true})");
  // The stale temporary neither blocks the save nor outlives it.
  EXPECT_FALSE(stdfs::exists(dir / "native-session.tmp"));

  // Begun but never completed: the next Run starts afresh and replays.
  auto interrupted = NativeSession::prepare(directory, run);
  ASSERT_TRUE(interrupted);
  EXPECT_TRUE(interrupted->replay_history);
  EXPECT_TRUE(interrupted->record.native_id.empty());

  // This session still holds the begun record in memory; preparing another one from the same file
  // did not disturb it.
  ASSERT_TRUE(session->complete(run));
  // Both messages of the input are recorded, not only the request, because the engine has now been
  // given the earlier one too.
  EXPECT_EQ(test::read_file(file), R"({"native_id":"s-1","message_ids":[")" + kFirst.to_string() +
                                       R"(",")" + kSecond.to_string() + R"("],"run_ids":[")" +
                                       kRun.to_string() + R"("],"dirty":false})");
  // The input still contains both recorded messages, so the check for vanished ones passes.
  auto resumed = NativeSession::prepare(directory, run);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->replay_history);
  EXPECT_EQ(resumed->record, session->record);

  // A digest, once required, travels with the record.
  resumed->require_instructions("Be brief.");
  // The record loaded above listed two messages and one run. After a digest it lacked was required
  // and a new native id begun, the file lists none of them.
  ASSERT_TRUE(resumed->begin("thread-1"));
  EXPECT_EQ(
      test::read_file(file),
      R"({"native_id":"thread-1","message_ids":[],"run_ids":[],"dirty":true,"instructions_sha256":")" +
          support::sha256_hex("Be brief.") + R"("})");
}

TEST(NativeSession, AnUnknownKeyIsDroppedAtTheNextSave) {
  test::TempDir dir;
  test::write_file(dir / "native-session.json",
                   R"({"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":false,"x":1})");
  auto session = NativeSession::prepare(stdfs::path(dir.path()), task_run());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->save());
  // A digest that was never set is left out of the file instead of being written as null.
  EXPECT_EQ(test::read_file(dir / "native-session.json"),
            R"({"native_id":"s-1","message_ids":[],"run_ids":[],"dirty":false})");
}

TEST(NativeSession, WithoutADirectoryNothingTouchesTheDisk) {
  test::TempDir dir;
  // Run from an empty directory, so that a file written relative to it would show.
  struct Cwd {
    // The old directory is captured on construction, before the change below. As this object is
    // declared after dir, it is destroyed first, so the process has left the temporary directory
    // by the time dir goes away, even when an assertion returns early.
    stdfs::path before = stdfs::current_path();
    ~Cwd() { stdfs::current_path(before); }
  } restore;
  stdfs::current_path(dir.path());
  auto session = NativeSession::prepare(std::nullopt, messages_run());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->path);
  EXPECT_FALSE(session->replay_history);
  // The calls still report success, so a caller needs no separate path for a session that is not
  // kept.
  EXPECT_TRUE(session->begin("s-1"));
  EXPECT_TRUE(session->complete(messages_run()));
  EXPECT_TRUE(session->save());
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST(NativeSession, RequireInstructionsAndRebuild) {
  NativeSession session;
  // In order: native id, message ids, run ids, dirty, instructions digest.
  session.record = {"s-1", {kFirst}, {kEarlierRun}, false, support::sha256_hex("Be brief.")};
  const auto kept = session.record;

  session.require_instructions("Be brief.");
  EXPECT_EQ(session.record, kept) << "the same instructions keep the session";

  session.require_instructions("Be thorough.");
  // Other instructions clear the native id and both id sets, and the new digest is stored at once,
  // so requiring the same text again would keep whatever session begins next.
  EXPECT_EQ(session.record,
            (NativeSessionRecord{"", {}, {}, false, support::sha256_hex("Be thorough.")}));
  EXPECT_FALSE(session.replay_history) << "nothing was lost that the engine had";

  session.record.native_id = "s-2";
  session.record.message_ids = {kFirst};
  // Unlike a change of instructions, rebuild() keeps the digest and asks for a replay: the engine
  // session that held the history is given up, so the next prompt has to carry it again.
  session.rebuild();
  EXPECT_EQ(session.record,
            (NativeSessionRecord{"", {}, {}, false, support::sha256_hex("Be thorough.")}));
  EXPECT_TRUE(session.replay_history);
}

}  // namespace
}  // namespace velmor::engines
