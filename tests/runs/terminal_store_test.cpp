/*
 * Tests a directory-backed store of terminal records against the real filesystem. The fixture
 * opens a store in a temporary directory before a test body runs. Tests then either go through the
 * store's own calls or plant files straight into its directory, and check what save, read_records,
 * halt, remove or a second open makes of them. Checks look at results and error messages as well
 * as at the files left on disk. Opening is itself under test: it creates the directory, moves
 * records from older names and fails on a record it can't accept.
 */
#include "runs/terminal_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/deep_json.hpp"
#include "support/fifos.hpp"
#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using support::Uuid;
using test::TempDir;

// Ids are fresh on each call, so two records made here don't share a file. The candidate is taken
// by value and moved into the record, which lets a very deep one pass through without a recursive
// copy.
TerminalRecord make_record(json candidate = {{"kind", "text"}, {"body", "done"}}) {
  return {Uuid::v7(), Uuid::v7(), Uuid::v7(), std::move(candidate), {}};
}

class TerminalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = TerminalStore::open(root());
    // A fatal failure in SetUp keeps the test body from running, so tests can dereference store
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().full();
    store.emplace(std::move(*opened));
  }
  std::string root() const { return dir / "capabilities/terminal-submissions"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(root()))
      out.push_back(entry.path().filename());
    // directory_iterator gives entries in no specified order, so the names are sorted to make the
    // result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  // Optional because a store comes out of open, which can fail; it stays empty until SetUp has a
  // good one.
  std::optional<TerminalStore> store;
};

TEST_F(TerminalStoreTest, OpenCreatesAPrivateEmptyDirectory) {
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: full access for the owner and
  // none for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto records = store->read_records();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
}

TEST_F(TerminalStoreTest, SaveWritesOnceAndNeverOverwrites) {
  auto record =
      make_record({{"kind", "structured_result"}, {"name", "r"}, {"payload", {{"n", 1}}}});
  record.artifact_ids = {Uuid::v7(), Uuid::v7()};
  ASSERT_TRUE(store->save(record));
  const auto path = store->record_path(record);
  // Two 36-character UUIDs, the hyphen between them and ".json": 36 + 1 + 36 + 5 = 78.
  EXPECT_EQ(path.filename().string().size(), 78u);
  const auto text = test::read_file(path);
  // The exact bytes are pinned: field order, no whitespace, and artifact ids in the order given.
  EXPECT_EQ(
      text,
      "{\"server_id\":\"" + record.server_id.to_string() + "\",\"host_id\":\"" +
          record.host_id.to_string() + "\",\"run_id\":\"" + record.run_id.to_string() +
          "\",\"candidate\":{\"kind\":\"structured_result\",\"name\":\"r\",\"payload\":{\"n\":1}}"
          ",\"artifact_ids\":[\"" +
          record.artifact_ids[0].to_string() + "\",\"" + record.artifact_ids[1].to_string() +
          "\"]}");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // An equal record (keys in another order) is a no-op: same file, same bytes.
  auto equal = record;
  equal.candidate = json::parse(R"({"payload":{"n":1},"name":"r","kind":"structured_result"})");
  ASSERT_TRUE(store->save(equal));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode catches a replacement by rename even when the new bytes are the same; the
  // modification time catches a rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(test::read_file(path), text);

  // Three records with the same ids, so the same path, that must each count as different. Artifact
  // order matters, and so does the number's type: nlohmann's == treats 1 and 1.0 as equal, so that
  // comparison alone would let the float candidate through as a repeat.
  auto reordered = record;
  std::swap(reordered.artifact_ids[0], reordered.artifact_ids[1]);
  auto other_candidate = record;
  other_candidate.candidate["payload"]["n"] = 2;
  auto float_candidate = record;
  float_candidate.candidate["payload"]["n"] = 1.0;
  for (const auto& different : {reordered, other_candidate, float_candidate}) {
    auto refused = store->save(different);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "terminal candidate conflicts with durable record");
  }
  EXPECT_EQ(test::read_file(path), text);
  EXPECT_EQ(files().size(), 1u);  // no temporary left behind

  auto read = store->read_records();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().first, path);
  EXPECT_TRUE(read->front().second == record);
  EXPECT_EQ(write_terminal_record(read->front().second), text);
}

TEST_F(TerminalStoreTest, ReadingRulesAndWhatIsIgnored) {
  auto record = make_record();
  ASSERT_TRUE(store->save(record));
  // Three names the listing must skip: the extension match is case-sensitive, other extensions
  // don't count, and a partly written temporary is not a record.
  test::write_file(root() + "/notes.JSON", "not a record");
  test::write_file(root() + "/notes.txt", "not a record");
  test::write_file(root() + "/.tmpAb12Cd", "partial");
  auto read = store->read_records();
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->size(), 1u);

  const std::string ids = "\"server_id\":\"" + record.server_id.to_string() + "\",\"host_id\":\"" +
                          record.host_id.to_string() + "\",\"run_id\":\"" +
                          record.run_id.to_string() + "\"";
  struct Case {
    std::string text;
    std::string cause;
  };
  // An empty cause means only the outer message is checked. The repeated candidate has to be
  // noticed during parsing, since a plain nlohmann parse accepts duplicate keys without an error.
  const std::vector<Case> cases = {
      {"not json", ""},
      {"[1,2]", "invalid type: sequence, expected struct TerminalRecord"},
      {"{" + ids + ",\"candidate\":null}", "missing field `artifact_ids`"},
      {"{" + ids + ",\"candidate\":null,\"artifact_ids\":[],\"extra\":1}",
       "unknown field `extra`, expected one of `server_id`, `host_id`, `run_id`, `candidate`, "
       "`artifact_ids`"},
      {"{" + ids + ",\"candidate\":null,\"artifact_ids\":[],\"candidate\":1}",
       "duplicate field `candidate`"},
      {"{" + ids + ",\"candidate\":null,\"artifact_ids\":[7]}",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"{" + ids + ",\"candidate\":null,\"artifact_ids\":[]} x", ""},
  };
  // The name has the shape of a record's, two UUIDs and ".json", so the file is read rather than
  // skipped. Each case overwrites it while the good record stays beside it, showing that one bad
  // file fails the whole listing.
  const auto bad = root() + "/" + Uuid::v7().to_string() + "-" + Uuid::v7().to_string() + ".json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(bad, c.text);
    auto failed = store->read_records();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid durable terminal record");
    if (!c.cause.empty()) {
      EXPECT_EQ(failed.error().chain().back().substr(0, c.cause.size()), c.cause);
      EXPECT_NE(failed.error().chain().back().find(" at line 1 column "), std::string::npos);
    }
    auto reopened = TerminalStore::open(root());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message(), "invalid durable terminal record");
  }
  // A valid record under another Run's name.
  test::write_file(bad, write_terminal_record(record));
  // The content is valid here, but the ids in the file name are fresh ones, so they can't match
  // those in the record.
  auto mismatch = store->read_records();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "terminal record identity does not match file");
  stdfs::remove(bad);

  // A null candidate and no artifacts round-trip.
  auto empty = make_record(nullptr);
  ASSERT_TRUE(store->save(empty));
  EXPECT_NE(
      test::read_file(store->record_path(empty)).find("\"candidate\":null,\"artifact_ids\":[]}"),
      std::string::npos);
  // Saving again must see the stored null as equal to the null in memory, not as a missing
  // candidate.
  ASSERT_TRUE(store->save(empty));
}

TEST_F(TerminalStoreTest, RecordsThatWouldNotReadBackAreNeverWritten) {
  const auto result = [](json payload) {
    return json{{"kind", "structured_result"}, {"name", "r"}, {"payload", std::move(payload)}};
  };
  // The payload sits two levels down in the record: 125 levels of it make a record of 127.
  // Candidates are built per case, never copied: a copy of the deepest would recurse.
  struct Case {
    const char* what;
    std::function<json()> candidate;
    bool stored;
  };
  // The limit is 127 levels for the whole record. A payload of 126 gives 126 + 2 = 128 and is
  // refused; a bare candidate sits one level down, so 127 gives 127 + 1 = 128 and is refused too.
  // A discarded value can exist in memory but has no JSON form.
  const Case cases[] = {
      {"payload of 125 levels", [&] { return result(test::deep_object(125)); }, true},
      {"payload of 126 levels", [&] { return result(test::deep_object(126)); }, false},
      {"payload of 200,000 levels", [&] { return result(test::deep_object(200'000)); }, false},
      {"candidate of 127 levels", [] { return test::deep_object(127); }, false},
      {"a part dropped by a shallow parse",
       [&] { return result({{"x", json(json::value_t::discarded)}}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = make_record(c.candidate());
    const auto saved = store->save(record);
    EXPECT_EQ(saved.has_value(), c.stored);
    if (!saved) {
      EXPECT_EQ(saved.error().message(), "terminal record would not read back");
    }
    // A refusal must come before anything appears under the record's name, or the next listing
    // would fail on it.
    EXPECT_EQ(stdfs::exists(store->record_path(record)), c.stored);
    // Whatever was refused, the store still reads and opens.
    auto read = store->read_records();
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_TRUE(TerminalStore::open(root()));
  }
}

TEST_F(TerminalStoreTest, HaltAndRemove) {
  auto record = make_record();
  ASSERT_TRUE(store->save(record));
  EXPECT_FALSE(store->halted(record));
  ASSERT_TRUE(store->halt(record));
  // Halting twice succeeds, unlike removing twice, which fails below.
  ASSERT_TRUE(store->halt(record));
  EXPECT_TRUE(store->halted(record));
  ASSERT_TRUE(store->remove(record));
  auto read = store->read_records();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(stdfs::exists(store->halted_path(record)));  // the marker stays
  EXPECT_FALSE(store->remove(record));                     // already gone
}

TEST_F(TerminalStoreTest, OpenMovesRecordsFromTheOlderName) {
  // Three starting states: an old record with an old halt marker, an old record alone, and an old
  // record whose equal already exists under the current name. After reopening, each must exist
  // only under the current name.
  auto halted = make_record();
  auto plain = make_record();
  auto already = make_record();
  auto conflicting = make_record();
  for (const auto* record : {&halted, &plain, &already}) {
    test::write_file(store->legacy_record_path(*record), write_terminal_record(*record));
  }
  test::write_file(store->legacy_halted_path(halted), "");
  ASSERT_TRUE(store->save(already));

  auto reopened = TerminalStore::open(root());
  ASSERT_TRUE(reopened) << reopened.error().full();
  for (const auto* record : {&halted, &plain, &already}) {
    EXPECT_FALSE(stdfs::exists(store->legacy_record_path(*record)));
    EXPECT_EQ(test::read_file(store->record_path(*record)), write_terminal_record(*record));
  }
  EXPECT_TRUE(reopened->halted(halted));
  EXPECT_FALSE(reopened->halted(plain));
  EXPECT_FALSE(stdfs::exists(store->legacy_halted_path(halted)));

  // A different record under the current name: the open fails and both files stay.
  auto different = conflicting;
  // Copied from conflicting, so the ids and the current path are the same and only the candidate
  // differs.
  different.candidate = {{"kind", "failed"}, {"reason", "runtime_lost"}};
  ASSERT_TRUE(store->save(different));
  test::write_file(store->legacy_record_path(conflicting), write_terminal_record(conflicting));
  auto refused = TerminalStore::open(root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "terminal candidate conflicts with durable record");
  EXPECT_TRUE(stdfs::exists(store->legacy_record_path(conflicting)));
  EXPECT_TRUE(stdfs::exists(store->record_path(conflicting)));
}

// A FIFO under a record's or a marker's name fails the operation that meets it at once.
TEST_F(TerminalStoreTest, AFifoUnderARecordNameFailsWithoutWaiting) {
  const auto record = make_record();
  struct Case {
    std::string name;
    stdfs::path fifo;
    std::function<bool()> operation;  // true when it succeeded
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of these
  // paths could hang. The lambdas capture by reference, which is fine as they run before record
  // goes out of scope.
  const std::vector<Case> cases = {
      {"listing", store->record_path(record), [&] { return store->read_records().has_value(); }},
      {"saving", store->record_path(record), [&] { return store->save(record).has_value(); }},
      {"halting", store->halted_path(record), [&] { return store->halt(record).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::plant_fifo(c.fifo);
    EXPECT_FALSE(test::unless_blocked_on({c.fifo}, c.operation));
    // Listing and saving use the same path, so the FIFO has to go before the next case plants its
    // own.
    stdfs::remove(c.fifo);
  }
}

}  // namespace
}  // namespace velmor::runs
