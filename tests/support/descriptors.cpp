/*
 * Shows tests which descriptors a started program receives, and can starve the test process of
 * descriptors. The reporter is a copied program that appends JSON lines to a private directory,
 * which are parsed afresh on every query. Live processes are inspected through /proc instead, and
 * exhaustion works by lowering the soft limit and then filling every number below it.
 */
#include "support/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmor::test {

namespace stdfs = std::filesystem;

DescriptorReporter::DescriptorReporter(const std::string& name,
                                       const std::optional<std::string>& then)
    : program_(dir_ / name) {
  stdfs::copy_file(VELMOR_DESCRIPTOR_REPORT, program_);
  stdfs::permissions(program_, stdfs::perms::owner_all);
  if (then) write_file(dir_ / "then", *then + "\n");
}

std::vector<DescriptorReport> DescriptorReporter::reports() const {
  std::vector<DescriptorReport> out;
  std::istringstream lines(read_file(dir_ / "descriptors.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto record = nlohmann::json::parse(line);
    DescriptorReport report;
    report.pid = record.at("pid").get<pid_t>();
    report.ppid = record.at("ppid").get<pid_t>();
    report.argv = record.at("argv").get<std::vector<std::string>>();
    for (const auto& [number, target] : record.at("descriptors").items()) {
      // JSON object keys are strings; as integers they sort by number, so 10 comes after 9.
      report.descriptors[std::stoi(number)] = target.get<std::string>();
    }
    out.push_back(std::move(report));
  }
  return out;
}

std::vector<DescriptorReport> DescriptorReporter::wait_for(std::size_t count) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (true) {
    auto found = reports();
    // On timeout the reports found so far are returned without an error, so a caller has to check
    // the size itself.
    if (found.size() >= count || std::chrono::steady_clock::now() > give_up) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::map<int, std::string> inheritable_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const stdfs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(proc / "fdinfo", ec)) {
    const int number = std::stoi(entry.path().filename().string());
    if (number <= 2) continue;
    std::ifstream info(entry.path());
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    if (flags.empty()) continue;
    // The kernel prints flags in octal. On x86-64 O_CLOEXEC is 02000000, so "02100002" is skipped
    // and "0100002" is kept.
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0) continue;
    std::error_code link_ec;
    out[number] = stdfs::read_symlink(proc / "fd" / std::to_string(number), link_ec).string();
  }
  return out;
}

DescriptorsExhausted::DescriptorsExhausted() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // Opened before the limit drops, because the loop below needs one valid descriptor to duplicate.
  const int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (filler < 0) throw std::runtime_error("open /dev/null");
  taken_.push_back(filler);
  highest = std::max(highest, filler);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit");
  saved_soft_ = limit.rlim_cur;
  // The listing's own descriptor is closed by now; the highest one seen stays the bound.
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
  while (true) {
    // Duplicating from 0 takes the lowest free number each time. With 7 as the highest descriptor
    // the limit is 8, so the gaps up to 7 fill and the next call fails, which ends the loop.
    const int fd = ::fcntl(filler, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (const int fd : taken_) ::close(fd);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is put back; the hard limit is written as just read.
  limit.rlim_cur = saved_soft_;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace velmor::test
