// Temporary: the Pi Run itself lands separately. Until then a Pi Run ends as if the worker had
// gone away, so the run loop around it can be built and tested.
#include "engines/pi_worker.hpp"

namespace velmor::engines {

boost::asio::awaitable<WorkerOutcome> PiWorker::run(PiRun request) {
  (void)request;
  co_return worker_outcome::Exited{};
}

}  // namespace velmor::engines
