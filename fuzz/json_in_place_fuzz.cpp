// Fuzzes the in-place load (Ostrel::JSON::Load of a JSON string, which the
// daemon client decodes its answer with) against the string load on the same
// bytes: both accept or both fail, with the same value or the same error. The
// first byte chooses whether the text is put behind 1 MiB of blanks, so
// that the in-place load's own tree builder decodes it rather than Boost's
// value stack, and whether it is split by a long string with escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/string.hpp>

#include "Ostrel/Exception.hpp"
#include "Ostrel/JSON.hpp"

namespace {

struct Outcome {
  std::optional<boost::json::value> value;
  std::string error;  // the JSON error's message without its offset, or the repair's text
  bool failed = false;
};

std::string without_offset(const std::string& error) { return error.substr(0, error.find(" at byte offset ")); }

template <class Text>
Outcome load(Text& text) {
  Outcome o;
  try {
    o.value = Ostrel::JSON::Load(text);
  } catch (const Ostrel::Exception::JSONParseError& e) {
    o.failed = true;
    o.error = without_offset(e.get("error").value_or(""));
  } catch (const std::runtime_error& e) {
    o.failed = true;
    o.error = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (flags & 1) text = std::string(1 << 20, ' ') + text;
  if (flags & 2) {
    std::string pad;
    while (pad.size() < (1 << 20)) pad += "a\\n\\u00e9";
    text = "[\"" + pad + "\"," + text + "]";
  }
  std::string copy = text;
  const Outcome expected = load(copy);
  boost::json::string in_place(boost::json::string_view(text.data(), text.size()));
  const Outcome got = load(in_place);
  if (got.failed != expected.failed || got.error != expected.error) std::abort();
  if (!got.failed && got.value != expected.value) std::abort();
  return 0;
}
