// Fuzzes Load and LoadRelaxed (the first byte chooses) on arbitrary bytes:
// failures must be the JSON error or the repair's error, and a decoded value
// must survive every encoder: each encoded form decodes strictly to the same
// value (doubles within an ulp or two, which is how exact Boost's parse is).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Ostrel/Exception.hpp"
#include "Ostrel/JSON.hpp"

namespace json = boost::json;

namespace {

bool same(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_double() || !b.is_double()) return false;
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 4 * std::fabs(x) * 2.2204460492503131e-16;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const json::value* other = y.if_contains(kv.key());
      if (!other || !same(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

void round_trip(const json::value& v, std::string text) {
  auto back = Ostrel::JSON::Load(text);
  if (!same(back ? *back : json::value(nullptr), v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool relaxed = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<json::value> v;
  try {
    v = relaxed ? Ostrel::JSON::LoadRelaxed(text, "fuzz") : Ostrel::JSON::Load(text, "fuzz");
  } catch (const Ostrel::Exception::JSONParseError&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;  // unpaired surrogate escape
  }
  const json::value value = v ? *v : json::value(nullptr);
  try {
    round_trip(value, Ostrel::JSON::Dump(value));
    round_trip(value, Ostrel::JSON::canonical_dump(value));
    round_trip(value, Ostrel::JSON::pretty_canonical_dump(value));
    round_trip(value, Ostrel::JSON::SafeDump(value));
  } catch (const std::domain_error&) {
    // a number beyond double range decodes to infinity, which has no JSON form
  }
  return 0;
}
