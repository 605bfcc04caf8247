// The exception core: the real operations behind the 22 entry points of
// Ostrel::Exception, and the rendering of each type's message. It is built
// on first use (see Ostrel/Exception.hpp) and lives for the rest of the run;
// its state is trivially destructible, so an exception created from a static
// destructor late in the teardown is still safe.
#pragma once

#include <string>

namespace Ostrel::Exception {
class Base;
}

namespace Ostrel::Exception::CORE {

// Builds the core once (errno kept) and points the 22 entry points at its
// operations. Called by the loaders; idempotent.
void load();

// The message of e without its id; never throws.
std::string message(const Base& e) noexcept;

// Nesting depth of live stack-trace suppressors.
void _suppressor_enter();
void _suppressor_leave();

}  // namespace Ostrel::Exception::CORE
