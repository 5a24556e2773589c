/*
 * Runs a scripted worker in place of the real one and reads back what it left on disk. The
 * constructor writes the scenario and a small module that passes it to the shared script, but
 * starts nothing; that is up to the caller. The accessors reread their files on each call, so
 * their answers can change while the worker runs. The remaining helpers pick a JavaScript runtime
 * and watch processes.
 */
#include "support/fake_pi_worker.hpp"
#include "support/peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor::test {

namespace {

std::optional<pid_t> read_pid(const std::string& path) {
  const auto text = read_file(path);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

}  // namespace

FakePiWorker::FakePiWorker(const nlohmann::json& scenario) {
  write_file(dir_ / "scenario.json", scenario.dump());
  script_ = dir_ / "worker.mjs";
  const nlohmann::json module = VELMOR_SOURCE_DIR "/tests/support/fake_pi_worker.mjs";
  const nlohmann::json scenario_path = dir_ / "scenario.json";
  // dump() yields quoted, escaped JSON strings, which are also valid JavaScript string literals,
  // so a quote or backslash in a path cannot break the module.
  write_file(script_, "import { runFakeWorker } from " + module.dump() + ";\nrunFakeWorker(" +
                          scenario_path.dump() + ");\n");
}

nlohmann::json FakePiWorker::default_catalog() {
  return nlohmann::json::parse(R"([{
    "engine_protocol": "pi", "display_name": "Pi", "default": true,
    "structured_results": {"max_enabled": 4}, "live_text": {"structured_results": true},
    "artifact_outputs": true,
    "agent_capabilities": {"plugins": true, "skills": true, "mcp_tools": true},
    "trace": {"level": "standard", "span_kinds": ["engine"], "detail_kinds": []}}])");
}

nlohmann::json FakePiWorker::ready_message(const nlohmann::json& catalog) {
  return {{"message_type", "ready"},
          {"protocol_version", 1},
          {"request_id", "ready"},
          {"catalog", catalog}};
}

nlohmann::json FakePiWorker::environment() const {
  const auto text = read_file(dir_ / "env.json");
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text);
}

std::vector<nlohmann::json> FakePiWorker::received() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(dir_ / "received.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that is not JSON comes back as discarded and is kept as
    // its raw text.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
  }
  return lines;
}

std::vector<nlohmann::json> FakePiWorker::received(const std::string& message_type) const {
  auto lines = received();
  std::erase_if(lines, [&](const nlohmann::json& line) {
    // The object check comes first because value() throws on anything else, such as a raw line
    // kept as a string.
    return !line.is_object() || line.value("message_type", "") != message_type;
  });
  return lines;
}

std::optional<pid_t> FakePiWorker::pid() const { return read_pid(dir_ / "worker.pid"); }
std::optional<pid_t> FakePiWorker::grandchild_pid() const {
  return read_pid(dir_ / "grandchild.pid");
}
std::string FakePiWorker::signals() const { return read_file(dir_ / "signals.log"); }

std::string node_binary() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "node";
}

std::optional<std::string> bun_binary() {
  const std::string path = peer_path("bun/node_modules/.bin/bun");
  if (::access(path.c_str(), X_OK) == 0) return path;
  return std::nullopt;
}

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one to find. In "42 (a) b) Z 1" the state letter Z is two characters after it.
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return true;
  return content[close + 2] != 'Z';
}

bool process_ends(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); });
}

}  // namespace velmor::test
