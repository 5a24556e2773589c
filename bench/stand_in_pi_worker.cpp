// A Pi worker stand-in with no start-up or event-loop cost of its own, for the run overhead
// bench: it announces itself, answers each start_run with `completed` at once and appends, per
// Run, the wall-clock times (microseconds) when the start_run bytes came out of read(2), when
// the whole line was there and when `completed` was written. Usage: stand_in_pi_worker <times>.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

double now_micros() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string times_path = argv[1];
  using nlohmann::json;
  const json ready = {
      {"message_type", "ready"},
      {"protocol_version", 1},
      {"request_id", "ready"},
      {"catalog",
       json::array({{{"engine_protocol", "pi"},
                     {"display_name", "Pi"},
                     {"default", true},
                     {"artifact_outputs", false},
                     {"agent_capabilities",
                      {{"plugins", true}, {"skills", true}, {"mcp_tools", true}}}}})}};
  if (!write_all(ready.dump() + "\n")) return 1;

  std::string pending;
  // When the first byte of the pending line came in; negative while nothing is pending.
  double arrived = -1.0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) return 1;
    if (arrived < 0) arrived = now_micros();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const double got = now_micros();
      const double bytes = arrived < 0 ? got : arrived;
      arrived = -1.0;
      const json message = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (!pending.empty()) arrived = got;
      if (message.is_discarded() || message.value("message_type", "") != "start_run") continue;
      const std::string run_id = message.value("run_id", "");
      const double sent = now_micros();
      if (!write_all(json{{"message_type", "completed"},
                          {"protocol_version", 1},
                          {"request_id", run_id},
                          {"run_id", run_id},
                          {"body", "done"}}
                         .dump() +
                     "\n")) {
        return 1;
      }
      if (std::FILE* times = std::fopen(times_path.c_str(), "a")) {
        std::fprintf(times, "%s\n",
                     json{{"run_id", run_id}, {"bytes", bytes}, {"got", got}, {"sent", sent}}
                         .dump()
                         .c_str());
        std::fclose(times);
      }
    }
  }
}
