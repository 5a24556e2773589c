// Stands in for a program the daemon starts: records the descriptors it was started with, then
// carries on as the real program, if any.
//
// The record is one JSON line appended to "descriptors.jsonl" in the directory of this
// executable (tests copy it into a private directory under the name the daemon looks for):
//   {"pid": N, "ppid": N, "argv": [...], "descriptors": {"0": "<link target>", ...}}
// When a file "then" lies beside it, its first line names the program to become next, which
// gets this process's arguments (argv[1] on).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string link_target(const std::string& path) {
  std::vector<char> buffer(4096);
  const auto n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return "";
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  // First, before this process opens anything of its own.
  nlohmann::json descriptors = nlohmann::json::object();
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 111;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    descriptors[name] = link_target("/proc/self/fd/" + name);
  }
  ::closedir(listing);

  const std::filesystem::path home =
      std::filesystem::path(link_target("/proc/self/exe")).parent_path();
  nlohmann::json record = {{"pid", ::getpid()},
                           {"ppid", ::getppid()},
                           {"argv", std::vector<std::string>(argv, argv + argc)},
                           {"descriptors", descriptors}};
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int out =
      ::open((home / "descriptors.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return 112;
  }
  ::close(out);

  std::string then;
  {
    // Closed before the exec below, or the next program would find it open.
    std::ifstream then_file(home / "then");
    if (!then_file || !std::getline(then_file, then) || then.empty()) return 0;
  }
  std::vector<char*> next{then.data()};
  for (int i = 1; i < argc; ++i) next.push_back(argv[i]);
  next.push_back(nullptr);
  ::execv(then.c_str(), next.data());
  std::perror("descriptor_report: exec");
  return 113;
}
