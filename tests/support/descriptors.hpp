#pragma once

// What a child finds open when the daemon starts it: the descriptor reporter
// (tools/descriptor_report.cpp) installed under the name of the program the daemon runs, and
// the close-on-exec state of a live process's descriptors.

#include <sys/resource.h>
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

// While it lives, this process has no descriptor to spare: its soft open-file limit is lowered
// to just above the highest descriptor it holds, and every free number below is taken, so the
// next open, socket or pipe fails with EMFILE. Restores both when destroyed.
//
// Under the sanitizers, only code that has already run once may run meanwhile: their check of
// an object's dynamic type probes memory through a new pipe the first time it meets a type, and
// without a descriptor reports a false "invalid vptr" and ends the process.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlim_t saved_soft_ = 0;
  std::vector<int> taken_;
};

}  // namespace velmor::test
