#include "startup/startup_sequence.hpp"

namespace velmor::startup {

boost::asio::awaitable<support::Status> run_daemon(Args) {
  co_return support::fail("the daemon's start-up sequence is not built yet");
}

}  // namespace velmor::startup
