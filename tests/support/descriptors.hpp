#pragma once

// What a child finds open when the daemon starts it: the descriptor reporter
// (tools/descriptor_report.cpp) installed under the name of the program the daemon runs, and
// the close-on-exec state of a live process's descriptors.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmor::test {

// One start of the reporter: its pid, its parent and every descriptor it was started with
// (number -> link target, such as "pipe:[123]" or "/dev/null").
struct DescriptorReport {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::vector<std::string> argv;
  std::map<int, std::string> descriptors;
};

class DescriptorReporter {
 public:
  // Installs the reporter as `<private dir>/<name>`. With `then`, each start goes on as that
  // program, with the arguments it was given.
  explicit DescriptorReporter(const std::string& name,
                              const std::optional<std::string>& then = std::nullopt);

  // The installed program's path.
  const std::string& program() const { return program_; }
  // The reports so far, in the order the starts wrote them.
  std::vector<DescriptorReport> reports() const;
  // Waits until `count` reports are there (a limit only a hang reaches) and returns them all.
  std::vector<DescriptorReport> wait_for(std::size_t count) const;

 private:
  TempDir dir_;
  std::string program_;
};

// The descriptors above the standard streams that process `pid` holds without close-on-exec,
// with their link targets. Descriptors that close while they are read are left out.
std::map<int, std::string> inheritable_descriptors(pid_t pid);

}  // namespace velmor::test
