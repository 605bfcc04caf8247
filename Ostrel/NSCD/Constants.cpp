#include "Ostrel/NSCD/Constants.hpp"

namespace Ostrel::NSCD::Constants {

static_assert(NSCD_SOCKET.size() == 20);
static_assert(NSCD_CONFIG_FILE.size() == 14);

}  // namespace Ostrel::NSCD::Constants
