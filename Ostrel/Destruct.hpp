// Tells whether the process is in its final teardown, so that destructors can
// skip clean-up that is unsafe then.
#pragma once

namespace Ostrel::Destruct {

bool in_global_destruction();
bool in_dangerous_global_destruction();

// Called once by a test binary's main: a test harness is loaded.
void declare_test_harness();
bool test_harness_loaded();

}  // namespace Ostrel::Destruct
