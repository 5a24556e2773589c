#include "support/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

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
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0) continue;
    std::error_code link_ec;
    out[number] = stdfs::read_symlink(proc / "fd" / std::to_string(number), link_ec).string();
  }
  return out;
}

}  // namespace velmor::test
