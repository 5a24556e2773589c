/*
 * Exercises the file helpers against a real temporary directory, mostly with hostile or awkward
 * contents: planted links, FIFOs, wrong owners and modes, read-only and very deep trees. Most
 * tests set up such a state, call one helper, and then check both its result and that files
 * outside its target kept their contents. A test of the deep tree also lowers the process-wide
 * descriptor limit, for the duration of the removal only.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fifos.hpp"
#include "support/process.hpp"

namespace velmor::support::fs {
namespace {

using test::TempDir;

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits. If lstat fails the result is 0, which matches no
// mode expected here.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateDirectory, CreatesEveryLevelPrivateAndRefusesWhatIsNotOurs) {
  TempDir dir;
  // "shared" plays the temporary directory (not ours, created when missing); "ours/host" are ours.
  const std::string created = dir / "shared/ours/host";
  // The 2 counts the trailing components that must be private and ours: "ours" and "host", but not
  // "shared" above them.
  auto fd = ensure_private_directory(created, 2);
  ASSERT_TRUE(fd && *fd) << (fd ? "" : fd.error().full());
  EXPECT_EQ(mode_of(dir / "shared/ours"), 0700u);
  EXPECT_EQ(mode_of(created), 0700u);
  // The descriptor is the directory itself.
  ASSERT_EQ(mkdirat(fd->get(), "run", 0700), 0);
  EXPECT_TRUE(std::filesystem::is_directory(created + "/run"));
  EXPECT_TRUE(ensure_private_directory(created, 2));  // reuse
  // A missing directory is not an error when only opening: the result succeeds but holds no
  // descriptor.
  auto absent = open_private_directory(dir / "shared/none/host", 2);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: cannot be set up here
    std::string refusal;
  };
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"link to a directory of ours",
       [&](const std::string& at) { return symlink(elsewhere.c_str(), at.c_str()) == 0; },
       "not a real directory"},
      {"file", [](const std::string& at) { test::write_file(at, "x"); return true; },
       "not a real directory"},
      {"open to everyone",
       [](const std::string& at) { return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0777) == 0; },
       "writable by group or others"},
      {"another user's",
       [](const std::string& at) {
         // Giving a directory away needs privileges, so without them chown fails and the case is
         // skipped. The group argument -1 leaves the group as it is.
         return mkdir(at.c_str(), 0700) == 0 && chown(at.c_str(), geteuid() + 1000, -1) == 0;
       },
       "owned by another user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each bad entry is tried at both checked levels, so a check of the last component alone would
    // not pass.
    for (const std::string level : {"ours", "ours/host"}) {
      // The counter gives every combination its own base directory, so nothing left by one case
      // affects the next.
      const std::string base = dir / ("case-" + std::to_string(++n));
      ASSERT_TRUE(std::filesystem::create_directories(base + "/ours"));
      chmod((base + "/ours").c_str(), 0700);
      // The case plants its own entry at "ours", so the name has to be free; for "ours/host" the
      // good parent stays.
      if (level == "ours") std::filesystem::remove(base + "/ours");
      if (!c.make(base + "/" + level)) continue;  // foreign owners need privileges
      // Creating runs first. The same refusal from the following open shows that the failed
      // creation neither repaired nor replaced the bad entry.
      for (const bool create : {true, false}) {
        auto refused = create ? ensure_private_directory(base + "/ours/host", 2)
                              : open_private_directory(base + "/ours/host", 2);
        ASSERT_FALSE(refused) << c.name << " at " << level;
        // The message names the level at fault, not the path asked for: with a bad "ours" it ends
        // before "/host".
        EXPECT_EQ(refused.error().message(), "refusing " + base + "/" + level + ": " + c.refusal)
            << c.name << " at " << level;
      }
    }
  }
  // Nothing was made through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(AtomicWrite, ReplacesWithModeAndNeverFollowsAPlantedTemporary) {
  TempDir dir;
  const auto target = dir / "profile.json";
  ASSERT_TRUE(atomic_write(target, "one", {.temp_name = "profile.json.tmp", .sync = true}));
  ASSERT_TRUE(atomic_write(target, "two", {.temp_name = "profile.json.tmp"}));
  EXPECT_EQ(test::read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "profile.json.tmp"));

  // A link planted at the temporary name must not redirect the write.
  const auto victim = dir / "victim";
  test::write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir / "profile.json.tmp").c_str()), 0);
  // The write has to fail outright. The two checks after it show that neither the link's target
  // nor the old contents of the real file changed.
  EXPECT_FALSE(atomic_write(target, "three", {.temp_name = "profile.json.tmp"}));
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_EQ(test::read_file(target), "two");
}

TEST(WriteNewFile, NeverOverwrites) {
  TempDir dir;
  const auto target = dir / "record.json";
  EXPECT_EQ(write_new_file(target, "first").value(), true);
  EXPECT_EQ(write_new_file(target, "second").value(), false);
  EXPECT_EQ(test::read_file(target), "first");
  // One entry in the directory means that neither the successful nor the refused write left a
  // temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FileLock, SecondHolderFailsWithoutWaiting) {
  TempDir dir;
  auto first = FileLock::acquire(dir / "x.lock", false);
  ASSERT_TRUE(first);
  // Both holders live in one process, so the lock has to conflict between separate acquisitions.
  // POSIX record locks, which belong to the process, would let this second one through.
  auto second = FileLock::acquire(dir / "x.lock", false);
  ASSERT_FALSE(second);
  { auto moved = std::move(*first); }
  // The lock moved into the block above is released at its end; this succeeds only if the
  // moved-from object in first no longer holds it.
  EXPECT_TRUE(FileLock::acquire(dir / "x.lock", false));
}

// Only a regular file is read; anything else fails at once, a FIFO with no writer included.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  test::write_file(dir / "record.json", "{}");
  test::plant_fifo(dir / "fifo.json");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket.json";
  // sun_path is a small fixed array. The strict comparison leaves room for a terminating zero,
  // which the zero-initialized address already supplies.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding creates the socket's file. Opening such a file fails by itself, which is why its
  // expected error begins with "open" and the others with "read".
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {dir / "record.json", ""},
      {dir / "fifo.json", "read " + dir / "fifo.json" + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir / "socket.json", "open " + socket_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // If the read did block on the FIFO, this wrapper would record a failure and release it, so
    // the test still ends.
    const auto read =
        test::unless_blocked_on({dir / "fifo.json"}, [&] { return read_file(c.path, 1024); });
    if (c.error.empty()) {
      EXPECT_EQ(read.value(), "{}");
    } else {
      ASSERT_FALSE(read);
      // Compared as a prefix because the text after the path in the socket case is not spelled out
      // in the table.
      EXPECT_TRUE(read.error().full().starts_with(c.error)) << read.error().full();
    }
  }
  ::close(listener);
}

TEST(OpenBeneath, RefusesLinksTraversalAndOversizedFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root/sub");
  test::write_file(dir / "root/sub/file.txt", "hello");
  test::write_file(dir / "outside.txt", "secret");
  symlink((dir / "outside.txt").c_str(), (dir / "root/link.txt").c_str());
  symlink((dir.path()).c_str(), (dir / "root/linkdir").c_str());
  // Links that stay inside the root are refused too.
  symlink("sub/file.txt", (dir / "root/inner_link.txt").c_str());
  symlink("sub", (dir / "root/inner_linkdir").c_str());
  auto root = open_directory(dir / "root");
  ASSERT_TRUE(root);

  auto ok = open_beneath(root->get(), "sub/file.txt", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(ok);
  // The bound is inclusive: 5 bytes fit a limit of 5, while the limit of 4 below gives an error
  // rather than a shortened text. The file is opened again for that, so the second read starts at
  // offset 0.
  EXPECT_EQ(read_bounded(ok->get(), 5).value(), "hello");
  auto again = open_beneath(root->get(), "sub/file.txt", O_RDONLY);
  EXPECT_FALSE(read_bounded(again->get(), 4));

  // Some of these would resolve to a file inside the root, such as "sub/../sub/file.txt" and
  // "./sub/file.txt". They are refused for their form, not for where they lead.
  for (const char* bad : {"link.txt", "linkdir/outside.txt", "inner_link.txt",
                          "inner_linkdir/file.txt", "../outside.txt", "/etc/passwd",
                          "sub/../sub/file.txt", "sub//file.txt", "", "./sub/file.txt"}) {
    EXPECT_FALSE(open_beneath(root->get(), bad, O_RDONLY)) << bad;
  }
  // A directory may be opened beneath the root; it is reading it as a file that fails.
  auto directory = open_beneath(root->get(), "sub", O_RDONLY);
  ASSERT_TRUE(directory);
  EXPECT_FALSE(read_bounded(directory->get(), 100));
}

TEST(RemoveTree, RemovesReadOnlyTreesAndNeverFollowsLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tree/a/b");
  test::write_file(dir / "tree/a/b/f", "x");
  test::write_file(dir / "keep.txt", "keep");
  std::filesystem::create_directories(dir / "kept");
  test::write_file(dir / "kept/inner", "keep");
  symlink((dir / "kept").c_str(), (dir / "tree/a/link").c_str());
  symlink((dir / "keep.txt").c_str(), (dir / "tree/filelink").c_str());
  // Deleting an entry needs write permission on its directory, so remove_tree has to restore that
  // on the way. The modes are set last because the tree could not be filled otherwise.
  chmod((dir / "tree/a/b").c_str(), 0500);
  chmod((dir / "tree/a").c_str(), 0500);
  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(test::read_file(dir / "keep.txt"), "keep");
  EXPECT_EQ(test::read_file(dir / "kept/inner"), "keep");
  // Removing something that does not exist counts as success.
  EXPECT_TRUE(remove_tree(dir / "missing"));
}

// Lowers the soft limit on open descriptors to `headroom` above the highest one open now.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t headroom) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    // The limit is one above the largest usable number. With 12 as the highest and a headroom of
    // 48 it becomes 61, leaving 13 to 60 free, plus any gaps below. The hard limit is untouched,
    // so the destructor may raise the soft one again without privileges.
    lowered.rlim_cur = highest + 1 + headroom;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(RemoveTree, AnyDepthWithFewDescriptorsAndNoPaths) {
  TempDir dir;
  test::write_file(dir / "keep.txt", "keep");
  // 300 levels of 20-character names: deeper than the descriptor limit below, and longer than a
  // path may be, so only descriptor-relative work can remove it. Built through descriptors too.
  constexpr int kDepth = 300;
  // Each level adds 21 characters with its slash, so 300 levels make 6300, beyond the 4096 that
  // Linux allows for a path.
  const std::string name(20, 'd');
  ASSERT_EQ(mkdir((dir / "deep").c_str(), 0700), 0);
  {
    Fd level(open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdirat(level.get(), name.c_str(), 0700), 0);
      const int file = openat(level.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      close(file);
      if (i % 50 == 0) symlinkat((dir / "keep.txt").c_str(), level.get(), "link");
      if (i % 3 == 0) mkdirat(level.get(), "side", 0500);  // a read-only sibling
      Fd next(openat(level.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next);
      // The mode changes only after this level's entries exist and the next level is open, since a
      // read-only directory would refuse new entries.
      if (i % 7 == 0) fchmod(level.get(), 0500);  // read-only on the way down
      level = std::move(next);
    }
  }
  {
    // 48 spare descriptors against 300 levels: a removal that kept one open per level would run
    // out. The block restores the limit before the checks that follow.
    DescriptorLimit limit(48);
    const auto removed = remove_tree(dir / "deep");
    ASSERT_TRUE(removed) << removed.error().full();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "deep"));
  EXPECT_EQ(test::read_file(dir / "keep.txt"), "keep");
}

}  // namespace
}  // namespace velmor::support::fs
