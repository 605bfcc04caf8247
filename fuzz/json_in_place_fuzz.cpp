// Fuzzes the in-place load (Ostrel::JSON::Load of a JSON string, which the
// daemon client decodes its answer with) against the string load on the same
// bytes: both accept or both fail, with the same value or the same error. The
// first byte chooses whether the tree builder decodes the text (as it does
// any text of 1 MiB or more) or Boost's value stack, and in pieces of how
// many bytes the text is given to the parser, so that every value, string
// and escape is also cut between two pieces.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "Ostrel/Exception.hpp"
#include "Ostrel/JSON.hpp"

namespace {

struct Outcome {
  std::optional<boost::json::value> value;
  std::string error;  // the JSON error's message without its offset, or the repair's text
  bool failed = false;
};


// Boost's parser names the offset of a literal's start, or of the place it
// resumed at when a piece ended inside the literal: the same error may
// carry another offset, so only the message is compared.
std::string without_offset(const std::string& error) { return error.substr(0, error.find(" at byte offset ")); }

template <class F>
Outcome load(F&& decode) {
  Outcome o;
  try {
    o.value = decode();
  } catch (const Ostrel::Exception::JSONParseError& e) {
    o.failed = true;
    o.error = without_offset(e.get("error").value_or(""));
  } catch (const std::runtime_error& e) {
    o.failed = true;
    o.error = e.what();
  }
  return o;
}

// Whether two decoded values are the same: equal, but for doubles, which
// may be a unit in the last place apart. Boost 1.81 does not round a
// literal's double correctly, and what it computes depends on how much text
// follows the literal: in [1,5e30032,75614890123.1458070,2.2250738585072014e-592]
// the third number is 7.56148901231458E10, in [5e30032,75614890123.1458070]
// it is 7.561489012314581E10 (measured). A load in pieces cannot know what
// the whole text would have had after a number, so no load can match it to
// the bit; a text of numbers a unit apart is the same JSON. A NaN (Boost
// reads 0e999999 so) counts as the same as a NaN.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::nextafter(x, y) == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const boost::json::array &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const boost::json::object &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string copy = text;
  const Outcome expected = load([&] { return Ostrel::JSON::Load(copy); });
  boost::json::string in_place(boost::json::string_view(text.data(), text.size()));
  const std::size_t builder_from = (flags & 1) ? 0 : std::size_t{1} << 20;
  const std::size_t piece = 1 + (flags >> 1);
  const Outcome got = load([&] { return Ostrel::JSON::_load_in_place(in_place, std::nullopt, builder_from, piece); });
  if (got.failed != expected.failed || got.error != expected.error) std::abort();
  if (!got.failed &&
      (got.value.has_value() != expected.value.has_value() || (got.value && !same(*got.value, *expected.value))))
    std::abort();
  return 0;
}
