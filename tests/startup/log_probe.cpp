/*
 * Starts logging and writes five events that vary the level's case, an empty level, the optional
 * run id and reason, and a reason containing quotes and a newline.
 */
#include "support/log.hpp"

int main() {
  using velmor::support::Uuid;
  velmor::support::initialize_logging();
  const auto host = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  const auto run = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
  velmor::support::log_event(host, "catalog_accepted", "info");
  velmor::support::log_event(host, "claim_retry_pending", "warn", run, "http_error");
  velmor::support::log_event(host, "upper_case_level", "ERROR");
  velmor::support::log_event(host, "empty_level", "");
  velmor::support::log_event(host, "terminal_store_unavailable", "error", run, "reason \"quoted\"\n");
  return 0;
}
