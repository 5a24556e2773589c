#include "startup/registration.hpp"

namespace velmor::startup {

boost::asio::awaitable<support::Status> run_registration(RegistrationArgs) {
  co_return support::fail("the pairing mode is not built yet");
}

}  // namespace velmor::startup
