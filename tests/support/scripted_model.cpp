/*
 * Runs a Python HTTP server as a child process that answers model requests from a rules file, and
 * builds the configuration text that points Codex at it. The constructor returns only once the
 * child has printed its port, so the text can name it.
 */
#include "support/scripted_model.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/process.hpp"

namespace velmor::test {

ScriptedModelServer::ScriptedModelServer(const std::filesystem::path& dir,
                                         const nlohmann::json& rules) {
  // The temporary stream closes at the end of this statement, so the rules are fully written
  // before the server starts.
  std::ofstream(dir / "model-rules.json") << rules.dump();
  support::process::Command server("/usr/bin/python3");
  server.arg(VELMOR_SOURCE_DIR "/tests/engines/fixtures/fake_responses_api.py")
      .arg(dir / "model-rules.json")
      .arg(dir / "model-requests.jsonl");
  for (const auto& [name, value] : base_env()) server.env(name, value);
  server.stdout_mode(support::process::Stdio::pipe);
  auto started = server.spawn();
  if (!started) throw std::runtime_error("the scripted model server did not start");
  child_.emplace(std::move(*started));
  const auto out = child_->take_stdout();
  std::string line;
  // Reading byte by byte stops at the newline; if the child exits first, the loop ends too and the
  // prefix check throws.
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("port ")) throw std::runtime_error("the scripted model server gave no port");
  port_ = line.substr(5);
}

std::string ScriptedModelServer::codex_config() const {
  return "model_provider = \"scripted\"\n\n[model_providers.scripted]\nname = \"scripted\"\n"
         "base_url = \"http://127.0.0.1:" + port_ + "/v1\"\n"
         "wire_api = \"responses\"\nenv_key = \"SCRIPTED_KEY\"\n";
}

}  // namespace velmor::test
