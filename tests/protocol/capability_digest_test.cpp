#include "protocol/capability_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <ranges>

#include "support/process.hpp"

namespace velmor::protocol::capability_digest {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kEmptyRelease =
    "d523c12ced208c42a34164fdd0153284e28b48135053ef2d987d10cac4265ef1";

TEST(CapabilityDigest, PublishedVectors) {
  struct Case {
    Files files;
    std::string release;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {{}, kEmptyRelease, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{{"SKILL.md", "hi"}},
       "675cce7fcd58424c578d0452ba5cd24f54c54683cc678e6223bc0f6e90158bc8",
       "bd011e5bb15fb464e7d052c582bf9b4373497cba9ef82a6ef503334d789e6b30"},
      {{{"b.txt", "B"}, {"a/x.md", "A"}},
       "baab1085086b89e0da78e288b3e646160454708589c88cfa98bce7079ca6c6bb",
       "9c1301346c6524649081f45b79031c71f92b93b3039499c7e416b7d561a10949"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_content_digest(c.files), c.release);
    EXPECT_EQ(normalized_file_digest(c.files), c.normalized);
    // The same vectors through the file-backed entry points, contents held in memory.
    std::vector<FileEntry> entries;
    for (const auto& [path, content] : c.files)
      entries.push_back({path, FileSource::bytes(content)});
    EXPECT_EQ(release_content_digest(entries).value(), c.release);
    EXPECT_EQ(normalized_file_digest(entries).value(), c.normalized);
  }
  EXPECT_EQ(kReleaseDomainTag.size(), 29u);
  EXPECT_EQ(release_content_digest(Files{}), support::sha256_hex(kReleaseDomainTag));
}

TEST(CapabilityDigest, AcceptsMapsViewsAndByteContents) {
  const std::map<std::string, std::string> map = {{"b.txt", "B"}, {"a/x.md", "A"}};
  const std::string expected = "9c1301346c6524649081f45b79031c71f92b93b3039499c7e416b7d561a10949";
  EXPECT_EQ(normalized_file_digest(map), expected);

  // A list of paths looked up in the map, yielded as views.
  const std::vector<std::string> paths = {"a/x.md", "b.txt"};
  auto looked_up = paths | std::views::transform([&](const std::string& path) {
                     return std::pair<std::string_view, std::string_view>(path, map.at(path));
                   });
  EXPECT_EQ(normalized_file_digest(looked_up), expected);

  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bytes = {
      {"SKILL.md", {0x68, 0x69}}};
  EXPECT_EQ(release_content_digest(bytes),
            "675cce7fcd58424c578d0452ba5cd24f54c54683cc678e6223bc0f6e90158bc8");
}

// A range that yields owning pairs by value would leave dangling views behind: refused at compile
// time, while views yielded by value and owning pairs held by the range are fine.
using OwningByValue = decltype(std::declval<const std::vector<std::string>&>() |
                               std::views::transform([](const std::string& s) {
                                 return std::pair<std::string, std::string>(s, s);
                               }));
using ViewsByValue = decltype(std::declval<const std::vector<std::string>&>() |
                              std::views::transform([](const std::string& s) {
                                return std::pair<std::string_view, std::string_view>(s, s);
                              }));
static_assert(!detail::PairRange<OwningByValue>);
static_assert(detail::PairRange<ViewsByValue>);
static_assert(detail::PairRange<const Files&>);
static_assert(detail::PairRange<const std::vector<FileView>&>);
static_assert(!detail::PairRange<const std::vector<FileEntry>&>);

TEST(CapabilityDigest, OrderAndFramingRules) {
  const Files ab = {{"a", "1"}, {"b", "2"}};
  const Files ba = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(release_content_digest(ab), release_content_digest(ba));

  // Equal paths are both hashed, in input order.
  const Files dup1 = {{"x", "1"}, {"x", "2"}};
  const Files dup2 = {{"x", "2"}, {"x", "1"}};
  EXPECT_NE(release_content_digest(dup1), release_content_digest(dup2));
  EXPECT_NE(release_content_digest(dup1), release_content_digest(Files{{"x", "1"}}));

  // An empty file still counts.
  EXPECT_NE(release_content_digest(Files{{"a", "1"}, {"e", ""}}),
            release_content_digest(Files{{"a", "1"}}));

  // A content holding the frame of a second file differs from two files.
  std::string framed = "1";
  const char frame[] = {0, 0, 0, 0, 0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 0, 1, '2'};
  framed.append(frame, sizeof frame);
  EXPECT_NE(normalized_file_digest(Files{{"a", framed}}),
            normalized_file_digest(Files{{"a", "1"}, {"b", "2"}}));
}

TEST(CapabilityDigest, SortsByUnsignedPathBytes) {
  // Expected order, given here in reverse: a < a/b < a0, Z.md < a.md, ASCII < bytes >= 0x80.
  const std::vector<std::string> sorted = {"Z.md", "a", "a.md", "a/b", "a0", "\x7f", "\xc3\xa9"};
  Files reversed;
  for (const auto& path : sorted | std::views::reverse) reversed.push_back({path, path + "!"});

  support::Sha256 hasher;
  std::vector<FileView> in_order;
  for (const auto& path : sorted) {
    for (const auto& [p, c] : reversed)
      if (p == path) in_order.push_back({p, c});
  }
  append_files(hasher, in_order);
  EXPECT_EQ(normalized_file_digest(reversed), hasher.finish_hex());

  // append_files itself keeps the order it is given.
  support::Sha256 unsorted;
  std::vector<FileView> reversed_views;
  for (const auto& [p, c] : reversed) reversed_views.push_back({p, c});
  append_files(unsorted, reversed_views);
  EXPECT_NE(normalized_file_digest(reversed), unsorted.finish_hex());
}

// A directory descriptor owned by a test.
class DirFd {
 public:
  explicit DirFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(CapabilityDigest, FileSourcesMatchInMemoryContents) {
  test::TempDir dir;
  const std::string big(3 * (1 << 20) + 17, 'x');  // more than one read chunk, not a multiple
  test::write_file(dir / "big.bin", big);
  test::write_file(dir / "SKILL.md", "hi");
  test::write_file(dir / "empty", "");
  DirFd root(dir.path());
  const int fd = ::open((dir / "SKILL.md").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);  // the descriptor's own offset is not used

  const std::vector<FileEntry> entries = {{"z/big.bin", FileSource::at(root.get(), "big.bin")},
                                          {"SKILL.md", FileSource::descriptor(fd)},
                                          {"empty", FileSource::at(root.get(), "empty")},
                                          {"mem.txt", FileSource::bytes("in memory")}};
  const Files same = {
      {"z/big.bin", big}, {"SKILL.md", "hi"}, {"empty", ""}, {"mem.txt", "in memory"}};
  EXPECT_EQ(release_content_digest(entries).value(), release_content_digest(same));
  EXPECT_EQ(normalized_file_digest(entries).value(), normalized_file_digest(same));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
  ::close(fd);
}

TEST(CapabilityDigest, FileSourcesRefuseWhatIsNotARegularFile) {
  test::TempDir dir;
  test::write_file(dir / "target", "secret");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory_symlink(dir.path(), dir / "linkdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  DirFd root(dir.path());

  struct Case {
    std::string name;
    std::string message_part;
  };
  for (const auto& c : std::vector<Case>{{"link", "open capability file link"},
                                         {"missing", "open capability file missing"},
                                         {"linkdir/target", "open capability file linkdir/target"},
                                         {"sub", "not a regular file: sub"},
                                         {"fifo", "not a regular file: fifo"}}) {
    auto digest = release_content_digest(
        std::vector<FileEntry>{{c.name, FileSource::at(root.get(), c.name)}});
    ASSERT_FALSE(digest) << c.name;
    EXPECT_NE(digest.error().message().find(c.message_part), std::string::npos)
        << digest.error().message();
  }
}

// An independent computation of both digests over a directory tree.
constexpr const char* kPythonDigests = R"PY(
import hashlib, os, struct, sys
root = sys.argv[1].encode()
files = []
for dirpath, dirs, names in os.walk(root):
    for name in names:
        full = os.path.join(dirpath, name)
        files.append((os.path.relpath(full, root), full))
files.sort(key=lambda f: f[0])
release = hashlib.sha256(b"VELMOR-CAPABILITY-RELEASE-V1\0")
normalized = hashlib.sha256()
for rel, full in files:
    with open(full, "rb") as f:
        content = f.read()
    frame = struct.pack(">Q", len(rel)) + rel + struct.pack(">Q", len(content))
    for h in (release, normalized):
        h.update(frame)
        h.update(content)
print(release.hexdigest(), normalized.hexdigest(), len(files))
)PY";

TEST(CapabilityDigest, AgreesWithAnIndependentComputationOverAThousandFiles) {
  test::TempDir dir;
  std::mt19937_64 random(20261213);
  std::vector<std::string> directories = {""};
  for (int i = 0; i < 20; ++i) {
    const std::string parent = directories[random() % directories.size()];
    const std::string path = parent + (parent.empty() ? "" : "/") + "d" + std::to_string(i);
    std::filesystem::create_directory(dir / path);
    directories.push_back(path);
  }
  // Descriptors of every directory, so the walk below opens files relative to them.
  std::map<std::string, std::unique_ptr<DirFd>> dir_fds;
  for (const auto& d : directories)
    dir_fds[d] = std::make_unique<DirFd>(d.empty() ? dir.path() : dir / d);

  std::vector<FileEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    const std::string& parent = directories[random() % directories.size()];
    // Names that sort differently from their creation order, with mixed case and UTF-8.
    const std::string name = (i % 7 == 0   ? "Ä"
                              : i % 3 == 0 ? "A"
                                           : "a") +
                             std::to_string(random() % 100000) + "-" + std::to_string(i) +
                             (i % 5 == 0 ? ".md" : "");
    std::size_t size = random() % 4096;
    if (i % 97 == 0) size = 0;
    if (i % 250 == 0) size = (1 << 20) + random() % 100000;
    std::string content(size, '\0');
    for (auto& byte : content) byte = static_cast<char>(random());
    const std::string relative = parent.empty() ? name : parent + "/" + name;
    test::write_file(dir / relative, content);
    entries.push_back({relative, FileSource::at(dir_fds[parent]->get(), name)});
  }

  auto release = release_content_digest(entries);
  auto normalized = normalized_file_digest(entries);
  ASSERT_TRUE(release) << release.error().full();
  ASSERT_TRUE(normalized) << normalized.error().full();

  test::ProcessOptions options;
  options.env = test::base_env();
  auto python = test::run_process({"/usr/bin/python3", "-c", kPythonDigests, dir.path()}, options);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, *release + " " + *normalized + " 1000\n");
}

}  // namespace
}  // namespace velmor::protocol::capability_digest
