#include "Ostrel/Destruct.hpp"

namespace Ostrel::Destruct {

namespace {
// Constant-initialised, so valid before and after every dynamic initializer.
bool teardown = false;
bool harness = false;
bool bincheck = false;

struct Sentinel {
  ~Sentinel() { teardown = true; }
};
thread_local Sentinel sentinel;

// Constructs the main thread's sentinel (thread_local objects are built on
// first use in each thread).
struct Arm {
  Arm() { static_cast<void>(&sentinel); }
} arm;
}  // namespace

bool in_global_destruction() { return teardown; }
bool in_dangerous_global_destruction() { return !harness && teardown && bincheck; }
void declare_test_harness() { harness = true; }
bool test_harness_loaded() { return harness; }
void declare_bincheck_present() { bincheck = true; }
bool bincheck_present() { return bincheck; }
void _forget_test_harness() { harness = false; }
void _forget_bincheck() { bincheck = false; }

}  // namespace Ostrel::Destruct
