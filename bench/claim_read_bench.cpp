// Reading a large claim body with the strict reader, against nlohmann's plain parse of the same
// bytes. Run: build/bin/claim_read_bench (configure with -DVELMOR_BENCH=ON, Release).

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/claim.hpp"

namespace {

// A "messages" claim of about `target` bytes: many messages with attachments, a channel brief
// with a long roster, and a structured-result schema.
std::string make_claim(std::size_t target) {
  using nlohmann::json;
  // One UUID fills all the id fields, so the references between run, messages and attachments
  // agree.
  const std::string id = "6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f20";
  json messages = json::array();
  json entries = json::array();
  json claim = {
      {"run_id", id},
      {"conversation_id", id},
      {"engine_protocol", "pi"},
      {"instructions", std::string(2000, 'i')},
      {"task_operations_allowed", true},
      {"enabled_structured_results",
       {{{"name", "report"},
         {"description", "A report"},
         {"schema", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}},
         {"max_payload_bytes", 65536}}}},
      {"capabilities", {{"skills", json::array()}, {"mcp_connectors", json::array()}}},
  };
  // Running estimate of the serialised length, so the growing document need not be dumped again
  // for each message. Every addition counts one more byte for the separating comma. The input and
  // brief wrappers are added after the loop and not counted, so the result ends somewhat above the
  // target.
  std::size_t size = claim.dump().size();
  for (std::size_t i = 0; size < target; ++i) {
    // Even messages come from a member and odd ones from an agent. The dash in the body is written
    // as raw UTF-8, so both readers also meet multi-byte text.
    json message = {{"message_id", id},
                    {"role", i % 2 ? "agent" : "member"},
                    {"body", "Message " + std::to_string(i) +
                                 ": please look at the attached log and tell me what failed. "
                                 "The build broke after the dependency update \u2014 see line 42."},
                    {"attachments",
                     {{{"attachment_id", id},
                       {"message_id", id},
                       {"name", "build-" + std::to_string(i) + ".log"},
                       {"media_type", "text/plain"},
                       {"size_bytes", 1000 + i},
                       {"content_digest", std::string(64, 'a')}}}}};
    // Only the agent's messages name a producing run.
    if (i % 2) message["producing_run_id"] = id;
    size += message.dump().size() + 1;
    messages.push_back(std::move(message));
    // The roster grows with the body, by one entry for every eight messages: at i = 0, 8, 16 and
    // so on.
    if (i % 8 == 0) {
      json entry = {{"agent_id", id}, {"name", "Agent " + std::to_string(i)},
                    {"responsibility", "Handles area " + std::to_string(i)}};
      size += entry.dump().size() + 1;
      entries.push_back(std::move(entry));
    }
  }
  claim["input"] = {{"kind", "messages"}, {"messages", messages}, {"directive_message_ids", {id}}};
  claim["brief_context"] = {{"kind", "channel_message"},
                            {"channel_title", "#builds"},
                            {"source_message_id", id},
                            {"source_mention_id", id},
                            {"responding_agent_id", id},
                            {"authorizing_member_id", id},
                            {"mentions", json::array()},
                            {"eligible_agents", {{"entries", entries}}}};
  return claim.dump();
}

// The first call builds both bodies, whichever is asked for, and later calls return the same
// strings. Callers fetch the body before their loop, so building it is not timed. Any argument
// other than 1 selects the 10 MiB body.
const std::string& claim_of(std::int64_t mib) {
  static const std::string one = make_claim(1u << 20);
  static const std::string ten = make_claim(10u << 20);
  return mib == 1 ? one : ten;
}

void BM_StrictReadClaimedRun(benchmark::State& state) {
  const std::string& body = claim_of(state.range(0));
  for (auto _ : state) {
    auto run = velmor::protocol::read_claimed_run(body);
    if (!run) state.SkipWithError(run.error().message().c_str());
    // Keeps the result from being optimised away. It is destroyed at the end of the pass, so
    // freeing it is timed too, as in the plain parse.
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = claim_of(state.range(0));
  for (auto _ : state) {
    // Builds a generic JSON tree without checking it against the claim's structure, which makes it
    // the baseline for the strict reader. A parse error would throw, but the input comes from
    // dump().
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Both benchmarks must keep the same arguments for their rows to be comparable size by size.
BENCHMARK(BM_StrictReadClaimedRun)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
