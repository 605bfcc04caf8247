// Tells whether the process is in its final teardown, so that destructors can
// skip clean-up that is unsafe then.
//
// How the teardown is detected: Destruct.cpp constructs a thread_local
// sentinel in the main thread from a static initializer. C++ destroys the
// main thread's thread_local objects when main returns or exit() is called,
// and before it destroys any object of static storage duration or runs any
// atexit handler; the sentinel's destructor sets the flag. So every static
// object, whenever it was constructed, is destroyed with the flag already
// set, while automatic objects released as main unwinds see it clear.
// (_exit() and quick_exit() run no destructors at all.) The flag is a plain
// global, never cleared, and reading it touches no thread_local.
//
// A test harness and the self-check component announce themselves:
// declare_test_harness() from the test binary's main, declare_bincheck_present()
// from a static initializer of Ostrel/BinCheck.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): bincheck_present, declare_test_harness,
// in_global_destruction, test_harness_loaded.
#pragma once

namespace Ostrel::Destruct {

bool in_global_destruction();
// No test harness, in the final teardown, and Ostrel::BinCheck linked in.
bool in_dangerous_global_destruction();

// Called once by a test binary's main: a test harness is loaded.
void declare_test_harness();
bool test_harness_loaded();

// Called by Ostrel::BinCheck's static initializer: the component is present.
void declare_bincheck_present();
bool bincheck_present();

// For this component's own tests, in a forked child: as if no harness were
// loaded, as if BinCheck were absent.
void _forget_test_harness();
void _forget_bincheck();

}  // namespace Ostrel::Destruct
