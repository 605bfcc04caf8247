// Request texts of hostile shapes at the daemon's wire limit (its largest
// text and 64 KiB of room for the rest of the record), for the end-to-end
// test of a worker's memory and the benchmark that reports the same ratios:
// an array of zeros in action, nested arrays in data as deep as the limit
// allows, keys in env, and a crontab text of \u0041 escapes; and 100,000
// nested arrays, a request of 195 KiB whose refusal at the depth limit
// costs more than its size (the first exception's unwinding tables), so the
// benchmark shows it and the test's bound does not apply to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Test::Otwrapd {

inline constexpr std::size_t kWireLimit = 1048576 + 65536;

struct RequestShape {
  std::string name;
  std::string request;
};

// A record with these members' values, as the command writes one.
inline std::string record_with(std::string_view action, std::string_view env, std::string_view data,
                               std::string_view function = "fetch") {
  return R"({"version":"1.0","namespace":"Ostrel","module":"Cron","function":")" + std::string(function) +
         R"(","action":)" + std::string(action) + R"(,"env":)" + std::string(env) + R"(,"data":)" + std::string(data) +
         "}\nEND";
}

inline std::vector<RequestShape> wire_limit_shapes() {
  const std::size_t others = record_with("null", "{}", "null").size() + 64;
  auto fill = [&](std::string head, std::string_view unit, std::string_view tail) {
    while (head.size() + unit.size() + tail.size() + others < kWireLimit) head += unit;
    return head + std::string(tail);
  };
  std::string keys = "{";
  int key_count = 0;
  for (; keys.size() + 16 + others < kWireLimit; ++key_count)
    keys += (key_count ? ",\"k" : "\"k") + std::to_string(key_count) + "\":\"\"";
  keys += "}";
  const std::size_t depth = (kWireLimit - others) / 2;
  return {
      {"a 1 MiB array of zeros in action", record_with(fill("[0", ",0", "]"), "{}", "null")},
      {std::to_string(depth) + " nested arrays in data (to the limit)",
       record_with("null", "{}", std::string(depth, '[') + std::string(depth, ']'))},
      {std::to_string(key_count) + " keys in env", record_with("null", keys, "null")},
      {"a crontab text of 1 MiB of \\u0041",
       record_with("null", "{}", fill("{\"crontab\":\"", "\\u0041", "\"}"), "save")},
  };
}

inline RequestShape hundred_thousand_nested_arrays() {
  return {"100,000 nested arrays in data",
          record_with("null", "{}", std::string(100'000, '[') + std::string(100'000, ']'))};
}

// AddressSanitizer keeps freed memory resident and adds its shadow: a
// resident size measured under it is not the program's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

}  // namespace Ostrel::Test::Otwrapd
