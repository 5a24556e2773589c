// Skills inspected and installed through the management routes from every kind of source: local
// archives, a git repository served by `git daemon` on loopback and HTTPS downloads from a
// loopback TLS server trusted through a throwaway CA.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/source_staging.hpp"
#include "management/route_answer.hpp"
#include "management/skill_sources.hpp"
#include "management/tls_files.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_platform.hpp"
#include "support/loopback_ports.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace http = support::http;
namespace stdfs = std::filesystem;
using capabilities::test_fixtures::make_skill;
using capabilities::test_fixtures::put;
using capabilities::test_fixtures::skill_md;
using capabilities::test_fixtures::snapshot;
using nlohmann::json;
using test::ArchiveFormat;
using test::ArchiveMember;
using test::build_archive;


// The routes over a fresh capability store, with TMPDIR pointed at a directory of the test's own
// so that staging directories left behind show.
struct SkillSources : testing::Test {
  // Declared first so that it is destroyed last, after the store and the state whose work runs on
  // its blocking pool.
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  // Runs during member initialisation, so it must stay below `base`, which it reads, and above
  // `scoped_tmpdir`, which needs the directory to exist.
  stdfs::path staging_root = [this] {
    stdfs::create_directories(base / "tmp");
    return base / "tmp";
  }();
  test::ScopedTmpdir scoped_tmpdir{staging_root.string()};
  test::FakePlatform platform;
  // Kept beside the staging root, not below it, so the store's own files never show up in the
  // scans and snapshots of that root.
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  // One state serves all requests of a test, so an inspection_id handed out by inspect() is still
  // known when install() sends it back.
  ManagementState shared = test_routes::state_for(platform.url(), store);

  // The bearer token has to equal the one state_for() puts into the state.
  http::ServerResponse ask(std::string path, std::string body) {
    return test_routes::answer_in_own_loop(
        shared, {"POST",
                 std::move(path),
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 std::move(body)});
  }
  // A wrong status is recorded without ending the test, with the body as its message. Without a
  // `reference` the key is left out of the request, not sent as null.
  json inspect(const std::string& kind, const std::string& location, int status = 200,
               std::optional<std::string> reference = std::nullopt) {
    json source{{"kind", kind}, {"location", location}};
    if (reference) source["reference"] = *reference;
    auto answer = ask("/capability-manager/skills/inspect", json{{"source", source}}.dump());
    EXPECT_EQ(answer.status, status) << answer.body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    return json::parse(answer.body, nullptr, false);
  }
  // The reason of a refused inspection.
  std::string refusal(const std::string& kind, const std::string& location) {
    auto answer = inspect(kind, location, 422);
    EXPECT_EQ(answer["error"]["code"], "skill_inspection_failed");
    // `answer` is not const, so [] yields null for a missing key; a missing or non-string reason
    // thus becomes "" and fails the caller's comparison instead of throwing.
    return answer["error"]["reason"].is_string() ? answer["error"]["reason"].get<std::string>()
                                                 : "";
  }
  // The digest is passed apart from the inspection so that a test can pair a valid inspection_id
  // with a wrong digest. `inspection` must contain inspection_id, since [] on a const json cannot
  // add a missing key.
  json install(const json& inspection, const std::string& digest, int status = 200) {
    auto answer = ask(
        "/capability-manager/skills/install",
        json{{"inspection_id", inspection["inspection_id"]}, {"expected_content_digest", digest}}
            .dump());
    EXPECT_EQ(answer.status, status) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  // The reference value of the tests: other kinds of source holding the same tree must arrive at
  // this digest.
  std::string local_digest(const stdfs::path& dir) {
    return inspect("local_directory", dir.string())["content_digest"];
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = base / name;
    test::write_file(path.string(), bytes);
    return path.string();
  }
  // No staging directory of a request stays in the temporary directory.
  void expect_no_staging_left() {
    // Looks at direct children only, and by prefix, so other entries a test puts in the directory
    // are tolerated.
    for (const auto& entry : stdfs::directory_iterator(staging_root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("velmor-skill-")) << entry.path();
    }
  }
};

const std::map<std::string, std::string> kFiles = {{"scripts/run.sh", "#!/bin/sh\necho hi\n"}};

TEST_F(SkillSources, ArchivesOfEachFormatInspectAndInstallLikeTheirDirectory) {
  const auto dir = make_skill(base / "src", "helper", "# Use it\n", kFiles);
  // Taken from the plain directory, so each archive below has to unpack to the same tree to match
  // it.
  const std::string digest = local_digest(dir);
  // A single folder at the top is stripped: helper/SKILL.md counts as the skill's root SKILL.md,
  // which gives the same digest as `at_top`.
  const std::vector<ArchiveMember> in_folder = {
      {.path = "helper/SKILL.md", .content = skill_md("helper")},
      {.path = "helper/scripts/run.sh", .content = kFiles.at("scripts/run.sh")}};
  const std::vector<ArchiveMember> at_top = {
      {.path = "SKILL.md", .content = skill_md("helper")},
      {.path = "scripts/run.sh", .content = kFiles.at("scripts/run.sh")}};
  struct Case {
    const char* name;
    ArchiveFormat format;
    // A reference, so it must be bound to a vector that outlives the loop, as the two above do.
    const std::vector<ArchiveMember>& members;
  };
  for (const Case& c : {Case{"zip in a folder", ArchiveFormat::zip, in_folder},
                        Case{"gzip tar at the top", ArchiveFormat::gzip_tar, at_top},
                        Case{"tar in a folder", ArchiveFormat::tar, in_folder}}) {
    SCOPED_TRACE(c.name);
    // All three formats are written under the same name, so the format has to be recognised from
    // the bytes, not from an extension.
    const auto file = write("skill.archive", build_archive(c.format, c.members));
    auto inspected = inspect("local_archive", file);
    EXPECT_EQ(inspected["name"], "helper");
    EXPECT_EQ(inspected["content_digest"], digest);
    EXPECT_EQ(inspected["resolved_commit"], nullptr);
    // The request carried no reference, yet the answer spells it out as null.
    EXPECT_EQ(inspected["source"],
              json({{"kind", "local_archive"}, {"location", file}, {"reference", nullptr}}));
    // The refusal must not use up the inspection: the same inspection_id is installed with the
    // right digest just below.
    auto wrong = install(inspected, std::string(64, '0'), 422);
    EXPECT_EQ(wrong["error"]["reason"],
              "Skill inspection identity or expected digest does not match");
    // Each round installs the same skill into the same store, so installing content that is
    // already there has to succeed too.
    auto installed = install(inspected, digest);
    EXPECT_EQ(installed["content_digest"], digest);
    // Unlike the inspection, which is compared with null above, the install answer omits the key
    // altogether.
    EXPECT_FALSE(installed.contains("resolved_commit"));
    expect_no_staging_left();
  }
  // Two folders at the top: the archive root is the skill, and it has no SKILL.md.
  const auto two =
      write("two.zip", build_archive(ArchiveFormat::zip, {{.path = "a/SKILL.md", .content = "x"},
                                                          {.path = "b/SKILL.md", .content = "x"}}));
  EXPECT_EQ(refusal("local_archive", two), "Skill source has no root SKILL.md");
  // Only the presence of a reason is checked here, not its wording.
  EXPECT_FALSE(refusal("local_archive", (base / "missing.zip").string()).empty());
  expect_no_staging_left();
}

TEST_F(SkillSources, HostileArchivesAreRefusedAndTouchNothingBesideTheirDirectory) {
  // A sibling of the staging directories: "../canary/x", resolved from a directory directly below
  // the staging root, would land in here.
  put(staging_root / "canary/keep.txt", "canary");
  const auto before = snapshot(staging_root);
  // A valid skill file goes in front of most hostile members, so the refusal can only come from
  // the member after it.
  const auto skill = ArchiveMember{.path = "SKILL.md", .content = skill_md("helper")};
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::vector<ArchiveMember> members;
    std::string reason;
  };
  // The link case would write l/x through the symlink into the canary. The bomb's zeros alone
  // equal the size limit, so SKILL.md takes the total past it, while gzip keeps the file itself
  // small.
  const std::vector<Case> cases = {
      {"parent",
       ArchiveFormat::zip,
       {skill, {.path = "../canary/x", .content = "x"}},
       "Plugin archive path is unsafe"},
      {"absolute",
       ArchiveFormat::gzip_tar,
       {skill, {.path = (staging_root / "canary/x").string(), .content = "x"}},
       "Plugin archive path is unsafe"},
      {"link",
       ArchiveFormat::tar,
       {skill,
        {.path = "l", .kind = ArchiveMember::Kind::symlink, .link_target = "../canary"},
        {.path = "l/x", .content = "x"}},
       "Plugin archive contains a link"},
      {"device",
       ArchiveFormat::tar,
       {skill, {.path = "d", .kind = ArchiveMember::Kind::char_device}},
       "Plugin archive contains an unsupported entry"},
      {"too many entries", ArchiveFormat::zip,
       test::many_files(capabilities::archive_entry_limit + 1),
       "Plugin archive contains too many files"},
      {"compression bomb",
       ArchiveFormat::gzip_tar,
       {skill, {.path = "bomb", .extra_zero_bytes = capabilities::archive_size_limit}},
       "Plugin archive expands beyond its size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write("hostile", build_archive(c.format, c.members));
    EXPECT_EQ(refusal("local_archive", file), c.reason);
    // Comparing the whole staging root catches a write into the canary as well as a staging
    // directory left behind.
    EXPECT_EQ(snapshot(staging_root), before);
  }
}

std::string git(const std::vector<std::string>& args) {
  // The identity is given on the command line because a commit needs one and the environment may
  // have none; -c options must come before the subcommand.
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv, {.env = test::base_env()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST_F(SkillSources, AGitSkillFromGitDaemonHasTheDigestOfItsTree) {
  const auto dir = make_skill(base / "repos", "helper", "# Use it\n", kFiles);
  // Taken before `git init`, while the directory holds nothing but the skill's files.
  const std::string digest = local_digest(dir);
  git({"-C", dir.string(), "init", "--quiet", "-b", "main"});
  git({"-C", dir.string(), "add", "."});
  git({"-C", dir.string(), "commit", "--quiet", "-m", "helper"});
  std::string head = git({"-C", dir.string(), "rev-parse", "HEAD"});
  // Drops the newline that rev-parse prints, which the answer's commit does not have.
  head.pop_back();

  const int port = test::free_loopback_port();
  // --export-all serves the repository without a marker file in it, and --base-path maps /helper
  // to repos/helper. The handle must live until the end of the test, as dropping it kills the
  // process group.
  auto daemon = support::process::Command("git")
                    .arg("daemon")
                    .arg("--reuseaddr")
                    .arg("--export-all")
                    .arg("--listen=127.0.0.1")
                    .arg("--port=" + std::to_string(port))
                    .arg("--base-path=" + (base / "repos").string())
                    .arg((base / "repos").string())
                    .env("PATH", getenv("PATH"))
                    .stdin_mode(support::process::Stdio::null)
                    // `git daemon` serves from a child of its own.
                    .new_process_group()
                    .kill_on_drop(support::process::KillOnDrop::group)
                    .spawn();
  ASSERT_TRUE(daemon);
  // spawn() returns before the daemon listens, so the port is polled until it accepts.
  ASSERT_TRUE(test::eventually([&] { return test::accepts_on_loopback(port); }));

  const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/helper";
  auto inspected = inspect("git", url);
  EXPECT_EQ(inspected["resolved_commit"], head);
  EXPECT_EQ(inspected["content_digest"], digest);
  // SKILL.md and scripts/run.sh; nothing of .git is counted.
  EXPECT_EQ(inspected["file_count"], 2);
  auto installed = install(inspected, digest);
  EXPECT_EQ(installed["resolved_commit"], head);
  // The answer keeps the branch name as the reference and reports the commit it resolved to
  // separately.
  auto pinned = inspect("git", url, 200, "main");
  EXPECT_EQ(pinned["source"]["reference"], "main");
  EXPECT_EQ(pinned["resolved_commit"], head);
  // Only the start is compared, which leaves git's exit status open.
  EXPECT_TRUE(refusal("git", url + "-missing").starts_with("Git 获取失败（exit status: "));
  expect_no_staging_left();
}

// A tar archive of the skill, padded with zeros after its end to exactly `size` bytes.
std::string padded_skill_tar(std::size_t size) {
  auto bytes =
      build_archive(ArchiveFormat::tar, {{.path = "SKILL.md", .content = skill_md("helper")}});
  // Tar readers stop at the end marker, so trailing zeros change the size but not the skill.
  // resize() also shortens, so a caller that needs the skill intact must ask for at least the
  // archive's own length.
  bytes.resize(size, '\0');
  return bytes;
}

TEST_F(SkillSources, HttpsArchivesUpToTheLimitFromATrustedServer) {
  TlsFiles served(base / "https");
  // The two files sit on either side of the boundary: exactly the limit is accepted, one byte more
  // is refused.
  test::write_file((served.root / "exact.tar").string(), padded_skill_tar(skill_archive_limit));
  test::write_file((served.root / "over.tar").string(), padded_skill_tar(skill_archive_limit + 1));

  auto exact = inspect("https", served.url("files/exact.tar"));
  EXPECT_EQ(exact["name"], "helper");
  EXPECT_EQ(exact["resolved_commit"], nullptr);
  EXPECT_EQ(install(exact, exact["content_digest"])["name"], "helper");
  EXPECT_EQ(inspect("https", served.url("chunked/exact.tar"))["name"], "helper");
  // Four redirects are followed; the table below has five refused.
  EXPECT_EQ(inspect("https", served.url("redirect/4/files/exact.tar"))["name"], "helper");

  struct Case {
    std::string location, reason;
  };
  const std::string too_large = "direct Skill archive exceeds the size limit";
  const std::string not_downloaded = "direct Skill archive could not be downloaded";
  const std::string not_https = "direct Skill HTTPS source must use HTTPS";
  for (const auto& c : std::vector<Case>{
           {served.url("chunked/over.tar"), too_large},
           {served.url("files/over.tar"), not_downloaded},
           {served.url("announce/33554433/exact.tar"), not_downloaded},
           {served.url("files/missing.tar"), not_downloaded},
           {served.url("redirect/5/files/exact.tar"), not_downloaded},
           {served.url("to-http/exact.tar"), not_https},
           {"http://127.0.0.1:9/files/exact.tar", not_https},
           {"HTTPS://127.0.0.1:9/files/exact.tar", not_https},
       }) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(refusal("https", c.location), c.reason);
  }
  expect_no_staging_left();
}

TEST_F(SkillSources, AServerOutsideTheTrustStoreIsRefused) {
  TlsFiles served(base / "https");
  // The content plays no part: the refusal is expected from the certificate check, before any file
  // is transferred.
  test::write_file((served.root / "exact.tar").string(), padded_skill_tar(1024));
  ::unsetenv("SSL_CERT_FILE");
  // The server is already up when SSL_CERT_FILE is cleared, so only the client's trust in the
  // throwaway CA is gone. The reason is searched for one word because the rest of its wording is
  // not fixed here.
  const auto reason = refusal("https", served.url("files/exact.tar"));
  EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
  expect_no_staging_left();
}

}  // namespace
}  // namespace velmor::management
