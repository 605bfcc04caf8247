#include "Ostrel/Destruct.hpp"

namespace Ostrel::Destruct {

namespace {
bool harness = false;
}

bool in_global_destruction() { return false; }
bool in_dangerous_global_destruction() { return !harness && in_global_destruction(); }
void declare_test_harness() { harness = true; }
bool test_harness_loaded() { return harness; }

}  // namespace Ostrel::Destruct
