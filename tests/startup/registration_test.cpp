/*
 * Checks how a host gets and keeps its identity, from the key derived from server URL and user up
 * to the whole pairing against a fake platform server. That key names both the profile file and
 * the storage directory, and the profile holds the host id, the credential and the name.
 * register_host loads or creates the profile, asks the server for a pairing code, redeems it and
 * stores the bearer it gets. Tests work in temporary directories, and in the pairing tests the
 * state directory carries the profile from one pair call to the next.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <string>

#include "startup/host_name.hpp"
#include "startup/host_profile.hpp"
#include "startup/registration.hpp"
#include "support/fake_platform.hpp"
#include "support/fifos.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::startup {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Serves as the user id in the key and pairing tests and as a host id in the profile texts.
const support::Uuid user = *support::Uuid::parse("0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d");

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the setuid, setgid and sticky bits too, so comparing with 0700 also proves that those are off.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Comparing the whole list also reveals
// temporary files left behind by a save.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegistrationKey, HashesTrimmedUrlZeroByteAndUserBytes) {
  // sha256(b"https://platform.example" + b"\0" + user.bytes), computed outside this code.
  const std::string expected = "ae25f460803442a2b5e3ba0a5c7a95f3d91ba281295cce8cfcd5489ac27511a9";
  // None, one or three trailing slashes give the same key, so a differently typed URL finds the
  // same profile.
  for (const char* url :
       {"https://platform.example", "https://platform.example/", "https://platform.example///"}) {
    EXPECT_EQ(registration_key(url, user), expected) << url;
  }
  // Differs from user in the last digit alone, which must already change the key.
  const auto other_user = *support::Uuid::parse("0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6e");
  EXPECT_NE(registration_key("https://platform.example", other_user), expected);
  EXPECT_NE(registration_key("https://platform.example/x", user), expected);

  // The file name comes from the trimmed URL as well: the slash given here does not change the
  // path.
  EXPECT_EQ(profile_path("/s", "https://platform.example/", user),
            stdfs::path("/s/registrations/" + expected + ".json"));
  // A relative state directory stays relative; it is not resolved against the working directory.
  EXPECT_EQ(storage_directory("rel", "https://platform.example", user),
            stdfs::path("rel/scopes/" + expected + "/capabilities"));
}

// A missing bearer is written as null, while a missing name is left out altogether. Quotes are
// escaped and non-ASCII letters stay as they are.
TEST(ProfileText, WritesCompactJsonInFieldOrder) {
  StoredProfile profile;
  profile.host_id = user;
  EXPECT_EQ(serialize_profile(profile),
            R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","bearer":null})");
  profile.bearer = "secret";
  profile.name = "Büro \"Mac\"";
  EXPECT_EQ(
      serialize_profile(profile),
      R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","bearer":"secret","name":"Büro \"Mac\""})");
}

TEST(ProfileText, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  // The host id is in upper case without hyphens and still parses to the same id.
  auto read = parse_profile(
      R"({"name":"n","extra":[1,2],"bearer":"b","host_id":"0191A3C45E6F7A8B9C0D1E2F3A4B5C6D","version":1})");
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->host_id, user);
  EXPECT_EQ(read->bearer, "b");
  EXPECT_EQ(read->name, "n");

  auto bare = parse_profile(R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->bearer);
  EXPECT_FALSE(bare->name);

  // Parsing accepts version 2 and hands it on; load_or_create_profile is what refuses it, with
  // "unsupported Runtime Host profile".
  auto future = parse_profile(R"({"version":2,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d"})");
  ASSERT_TRUE(future);
  EXPECT_EQ(future->version, 2);
}

TEST(ProfileText, RefusesMalformedContentWithoutQuotingIt) {
  const std::string id = R"("host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d")";
  // TOPSECRET marks text that must not reach an error message, as a broken profile may hold a
  // credential. The version has to be an integer that fits: "1", -1, 1.0 and 256 are all refused.
  // The text ending in a NUL and a brace is built with an explicit length, since a plain C string
  // would stop at the NUL and hide the extra bytes.
  for (const std::string& text : std::vector<std::string>{
           R"({"version":1,"bearer":"TOPSECRET)",  // cut short
           R"(["TOPSECRET"])",
           R"({"version":1,"bearer":"TOPSECRET"} x)",
           R"({"version":1,"bearer":"TOPSECRET",)" + id + "}" + std::string("\0{", 2),
           "{" + id + "}",
           R"({"version":"1",)" + id + "}",
           R"({"version":-1,)" + id + "}",
           R"({"version":1.0,)" + id + "}",
           R"({"version":256,)" + id + "}",
           std::string(R"({"version":1})"),
           std::string(R"({"version":1,"host_id":"TOPSECRET"})"),
           std::string(R"({"version":1,"host_id":7})"),
           R"({"version":1,"bearer":7,)" + id + "}",
           R"({"version":1,"name":["TOPSECRET"],)" + id + "}",
       }) {
    auto read = parse_profile(text);
    ASSERT_FALSE(read) << text;
    // Looks through the full error chain and not just the top message, because a parser's own
    // error, which might quote its input, could sit further down.
    EXPECT_EQ(read.error().full().find("TOPSECRET"), std::string::npos) << read.error().full();
  }
}

TEST(PrivateDirectory, CreatesParentsAndMakesTheDirectoryPrivate) {
  TempDir temp;
  // With umask 022 new parents get 0777 less 022, which is 0755, whatever the umask of the calling
  // shell. The umask belongs to the whole process, so the old one is put back below.
  const auto old_umask = ::umask(022);
  const std::string dir = temp / "a/b/registrations";
  ASSERT_TRUE(private_directory(dir));
  EXPECT_EQ(mode_of(temp / "a"), 0755);
  EXPECT_EQ(mode_of(temp / "a/b"), 0755);
  EXPECT_EQ(mode_of(dir), 0700);

  // A directory that already exists with a wider mode is narrowed to 0700 again, not just
  // accepted.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(private_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700);
  ::umask(old_umask);

  // A plain file, first in place of the directory and then in place of a parent: both fail under
  // the same message.
  write_file(temp / "file", "");
  auto refused = private_directory(temp / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create Runtime Host registration directory");
  auto below_file = private_directory(temp / "file/registrations");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message(), "create Runtime Host registration directory");
}

TEST(ProfileLock, IsExclusiveUntilTheHandleGoes) {
  TempDir temp;
  ASSERT_TRUE(private_directory(temp / "registrations"));
  // The lock sits beside the profile with the extension replaced, so k.json is guarded by k.lock
  // and the profile itself can be renamed over while the lock is held.
  const stdfs::path profile = temp / "registrations/k.json";
  {
    auto held = lock_profile(profile);
    ASSERT_TRUE(held) << held.error().full();
    EXPECT_TRUE(stdfs::exists(temp / "registrations/k.lock"));
    // Refused although the same process holds the lock: it belongs to the handle, not to the
    // process.
    EXPECT_FALSE(support::fs::FileLock::acquire(temp / "registrations/k.lock", false));
  }
  // The lock is free once held goes out of scope, but its file stays. Later callers lock that same
  // file.
  EXPECT_TRUE(support::fs::FileLock::acquire(temp / "registrations/k.lock", false));
  EXPECT_TRUE(stdfs::exists(temp / "registrations/k.lock"));

  // Locking does not create the directory, so private_directory has to run first.
  auto missing_dir = lock_profile(temp / "nowhere/k.json");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "open Runtime Host registration lock");
}

// The members build on one another and are initialized in the order declared, so temp must stay
// first. None of them creates the directories: a test either does that itself or relies on
// load_or_create_profile.
class ProfileStore : public ::testing::Test {
 protected:
  TempDir temp;
  std::string registrations = temp / "state/registrations";
  std::string path = registrations + "/key.json";
};

TEST_F(ProfileStore, CreatesAPrivateProfileWithANewTimeOrderedIdentity) {
  auto created = load_or_create_profile(path);
  ASSERT_TRUE(created) << created.error().full();
  EXPECT_EQ(created->version, 1);
  // Version 7 ids begin with a timestamp, which is what makes them ordered by time.
  EXPECT_EQ(created->host_id.version(), 7);
  EXPECT_FALSE(created->bearer);
  EXPECT_FALSE(created->name);
  EXPECT_EQ(read_file(path), serialize_profile(*created));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(registrations), 0700);
  // Nothing but the profile is left, so no temporary file outlives the creation.
  EXPECT_EQ(names_in(registrations), std::vector<std::string>{"key.json"});

  // The second call finds the file and reads it, so the identity does not change.
  auto again = load_or_create_profile(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host_id, created->host_id);
}

TEST_F(ProfileStore, RefusesCorruptUnsupportedOrLinkedProfilesAndLeavesThemAlone) {
  ASSERT_TRUE(private_directory(registrations));
  struct Case {
    std::string content;
    std::string message;
  };
  // An empty file counts as corrupt, not as missing. If it were treated as missing, a new identity
  // would silently replace the old one.
  for (const auto& [content, message] : std::vector<Case>{
           {"{\"version\":1,\"host_id\":", "read Runtime Host profile"},
           {"", "read Runtime Host profile"},
           {R"({"version":2,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","bearer":"b"})",
            "unsupported Runtime Host profile"},
       }) {
    write_file(path, content);
    auto loaded = load_or_create_profile(path);
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error().message(), message);
    EXPECT_EQ(read_file(path), content);
  }

  // A link in place of the profile is not followed, neither for reading nor by creating.
  stdfs::remove(path);
  // The target is a valid profile, so the link itself is the one possible reason for the refusal.
  write_file(temp / "elsewhere.json",
             R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d"})");
  stdfs::create_symlink(temp / "elsewhere.json", path);
  auto linked = load_or_create_profile(path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "read Runtime Host profile");

  // Nor is a FIFO waited on.
  stdfs::remove(path);
  test::plant_fifo(path);
  // Opening a FIFO for reading normally blocks until a writer appears. The load runs inside
  // unless_blocked_on and must come back with its own error instead.
  auto fifo = test::unless_blocked_on({path}, [&] { return load_or_create_profile(path); });
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().full(), "read Runtime Host profile: not a regular file");
}

TEST_F(ProfileStore, SaveReplacesAtomicallyAndDropsUnknownKeys) {
  ASSERT_TRUE(private_directory(registrations));
  // Starts with an unknown key and, below, mode 0644; after the save the key is gone and the mode
  // is 0600.
  write_file(path, R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","extra":1})");
  ::chmod(path.c_str(), 0644);
  auto loaded = load_or_create_profile(path);
  ASSERT_TRUE(loaded);
  loaded->bearer = "cred";
  ASSERT_TRUE(save_profile(path, *loaded));
  EXPECT_EQ(read_file(path),
            R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","bearer":"cred"})");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(names_in(registrations), std::vector<std::string>{"key.json"});
}

TEST_F(ProfileStore, SaveFailuresNameTheirStep) {
  StoredProfile profile;
  profile.host_id = user;

  // A bare file name has an empty parent path, which leaves no directory to save into.
  auto no_parent = save_profile("key.json", profile);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "Runtime Host registration path has no parent");

  // A non-empty directory where the profile belongs: the rename cannot replace it.
  stdfs::create_directories(path + "/occupied");
  auto commit = save_profile(path, profile);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "commit Runtime Host profile");
  // The chain has at least two entries, so the cause is kept beneath the message that names the
  // step.
  EXPECT_GE(commit.error().chain().size(), 2u);
  // The temporary file is removed after the failed rename; the one entry left is the directory
  // that blocked it.
  EXPECT_EQ(names_in(registrations), std::vector<std::string>{"key.json"});
}

// The pairing flow against the fake platform server; the binary's own tests cover the
// printed line, the concurrency and the must-not-change cases end to end.
class PairingFlow : public ::testing::Test {
 protected:
  // The server URL ends in a slash on purpose, so these tests also depend on the key trimming it.
  // SECRET in the session lets the failure tests search error texts for it.
  PairingFlow() {
    args.state_dir = temp / "state";
    args.server_url = platform.url() + "/";
    args.user_id = user;
    args.user_session = "user-session-SECRET";
  }

  // Runs one registration to its end on a runtime of its own. Two calls in a test therefore share
  // the state directory, args and the fake server, much as two runs of the program would.
  support::Result<RegistrationOutput> pair(RegistrationBounds bounds = {}) {
    support::Runtime runtime(2);
    return runtime.block_on(register_host(args, bounds));
  }

  // Works out the path from args at each call, so it follows changes to the state directory, and
  // returns the raw text so tests can see exactly what is on disk.
  std::string profile() const {
    return read_file(profile_path(*args.state_dir, args.server_url, args.user_id));
  }

  // The name sent in the latest redeem request. With no such request it records a failure and
  // returns an empty string, because back() on an empty list is undefined.
  std::string redeemed_name() const {
    auto redeems = platform.requests("POST /runtime/v1/pairing/redeem");
    EXPECT_FALSE(redeems.empty());
    return redeems.empty() ? "" : redeems.back()["json"]["name"].get<std::string>();
  }

  TempDir temp;
  test::FakePlatform platform;
  RegistrationArgs args;
};

TEST_F(PairingFlow, PairsOnceAndThenAnswersFromTheProfile) {
  auto first = pair();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->bearer, "host-bearer-1");
  EXPECT_EQ(first->storage_directory, storage_directory(*args.state_dir, args.server_url, user));
  // The name sent was a default; since nobody chose it, it is neither reported here nor stored as
  // the host's name.
  EXPECT_FALSE(first->name);
  // The system host name with this platform's label, as the heartbeat would report it.
  EXPECT_EQ(redeemed_name(), host_name(std::nullopt).value_or("DefaultHost (Linux)"));

  // Forgets the recorded requests, so the empty list checked below covers the second pairing
  // alone. That one uses two trailing slashes and still has to find the same profile.
  platform.reset();
  args.server_url = platform.url() + "//";
  auto second = pair();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host_id, first->host_id);
  EXPECT_EQ(second->bearer, "host-bearer-1");
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(PairingFlow, NameChangesAreSavedBeforeTheCredentialCheck) {
  args.name = "Studio";
  ASSERT_TRUE(pair());
  EXPECT_EQ(redeemed_name(), "Studio");
  const auto path = profile_path(*args.state_dir, args.server_url, user);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The same name: no write at all (a save would replace the file with a new inode).
  platform.reset();
  // The stored credential makes this call succeed without pairing again, and the unchanged inode
  // proves that the file was not rewritten.
  ASSERT_TRUE(pair());
  struct stat same {};
  ASSERT_EQ(::stat(path.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);

  // Another name: saved and printed without contacting the server.
  args.name = "Studio 2";
  auto renamed = pair();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Studio 2");
  EXPECT_NE(profile().find(R"("name":"Studio 2")"), std::string::npos);
  // Renaming needs no request because the profile already holds a bearer.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(PairingFlow, AStoredNameThatNoLongerPassesFallsBackToTheDefaultHostName) {
  const auto path = profile_path(*args.state_dir, args.server_url, user);
  ASSERT_TRUE(private_directory(path.parent_path()));
  // In the raw literal \t is a JSON escape that decodes to a tab, which the name rules refuse.
  // There is no bearer, so the pairing has to contact the server and send some name.
  write_file(
      path, R"({"version":1,"host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d","name":"tab\there"})");
  auto paired = pair();
  ASSERT_TRUE(paired) << paired.error().full();
  EXPECT_EQ(redeemed_name(), "DefaultHost (Linux)");
  // The stored name comes back untouched: the default replaces it in the request but not in the
  // profile.
  EXPECT_EQ(paired->name, "tab\there");
  EXPECT_EQ(paired->host_id, user);
}

TEST_F(PairingFlow, ServerFailuresEndTheFlowWithTheClientsErrorAndNoCredential) {
  struct Case {
    const char* name;
    nlohmann::json routes;
    std::string message;
  };
  // The first four cases fail when the pairing code is requested, the rest when it is redeemed. A
  // redirect is not followed but reported as status 302. In the NUL case a complete JSON object is
  // followed by two more bytes, which must make the whole body invalid.
  const std::vector<Case> cases = {
      {"pairing refused",
       {{"POST /api/v1/runtime-host-pairings", {{"status", 401}}}},
       "HTTP status 401"},
      {"pairing redirected",
       {{"POST /api/v1/runtime-host-pairings",
         {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}}},
       "HTTP status 302"},
      {"pairing without code",
       {{"POST /api/v1/runtime-host-pairings", {{"status", 200}, {"body", {{"token", "x"}}}}}},
       "error decoding response body"},
      {"pairing code not text",
       {{"POST /api/v1/runtime-host-pairings", {{"status", 200}, {"body", {{"code", 7}}}}}},
       "error decoding response body"},
      {"redeem not json",
       {{"POST /runtime/v1/pairing/redeem", {{"status", 200}, {"body", "{\"bearer\":\"LEAKED"}}}},
       "error decoding response body"},
      {"redeem with bytes after a NUL",
       {{"POST /runtime/v1/pairing/redeem",
         {{"status", 200},
          {"body", nlohmann::json({{"host_id", user.to_string()}, {"bearer", "LEAKED"}}).dump() +
                       std::string("\0x", 2)}}}},
       "error decoding response body"},
      {"redeem bearer not text",
       {{"POST /runtime/v1/pairing/redeem",
         {{"status", 200}, {"body", {{"host_id", user.to_string()}, {"bearer", {"LEAKED"}}}}}}},
       "error decoding response body"},
      {"redeem host id not a uuid",
       {{"POST /runtime/v1/pairing/redeem",
         {{"status", 200}, {"body", {{"host_id", "LEAKED"}, {"bearer", "LEAKED"}}}}}},
       "error decoding response body"},
      {"redeem for another host",
       {{"POST /runtime/v1/pairing/redeem",
         {{"status", 200},
          {"body", {{"host_id", "0191a3c4-0000-7000-8000-000000000000"}, {"bearer", "LEAKED"}}}}}},
       "Server returned a different Runtime Host identity"},
      {"redeem server error",
       {{"POST /runtime/v1/pairing/redeem", {{"status", 503}}}},
       "HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the routes and requests of the case before. The state directory is not reset, so
    // later cases reuse the host identity that the first one created.
    platform.reset();
    platform.set_routes(c.routes);
    auto failed = pair();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    // LEAKED comes from the server's replies and SECRET from the user session; neither may show up
    // in the error chain.
    EXPECT_EQ(failed.error().full().find("LEAKED"), std::string::npos);
    EXPECT_EQ(failed.error().full().find("SECRET"), std::string::npos);
    // The identity is on disk before the server answers, with a null bearer, so a later attempt
    // can go on with the same host id.
    EXPECT_NE(profile().find(R"("bearer":null)"), std::string::npos);
  }
}

TEST_F(PairingFlow, ReauthorizingKeepsTheOldCredentialWhenRedeemFails) {
  auto first = pair();
  ASSERT_TRUE(first);
  const auto stored = profile();
  // Forces a new pairing although the profile has a bearer. Only a successful redeem may replace
  // that bearer, so the file must stay the same byte for byte.
  args.reauthorize = true;
  platform.set_route("POST /runtime/v1/pairing/redeem", {{"status", 500}});
  ASSERT_FALSE(pair());
  EXPECT_EQ(profile(), stored);
}

TEST_F(PairingFlow, AStalledServerIsBounded) {
  platform.set_route("POST /api/v1/runtime-host-pairings", {{"stall", true}});
  RegistrationBounds bounds;
  // Far shorter than the default, so a server that accepts the request and never answers ends the
  // call quickly.
  bounds.request_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto failed = pair(bounds);
  ASSERT_FALSE(failed);
  // Ended by its own bound: the default one had not yet come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, RegistrationBounds{}.request_timeout);
  EXPECT_NE(profile().find(R"("bearer":null)"), std::string::npos);
}

TEST_F(PairingFlow, PathsAreCheckedBeforeAnythingHappens) {
  // The byte ff is never valid in UTF-8. The refusal must come first: no directory is created and
  // no request goes out.
  args.state_dir = temp / "state-\xff";
  auto failed = pair();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_FALSE(stdfs::exists(*args.state_dir));
}

}  // namespace
}  // namespace velmor::startup
