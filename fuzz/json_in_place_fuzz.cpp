// Fuzzes the in-place load (Ostrel::JSON::Load of a JSON string, which the
// daemon client decodes its answer with) against the string load on the same
// bytes: both accept or both fail, with the same value or the same error. The
// first byte chooses whether the tree builder decodes the text (as it does
// any text of 1 MiB or more) or Boost's value stack, and in pieces of how
// many bytes the text is given to the parser, so that every value, string
// and escape is also cut between two pieces.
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
  // Compared as Boost writes them: a NaN (Boost reads 0e999999 so) is not
  // equal to itself.
  const auto text_of = [](const std::optional<boost::json::value>& v) {
    return v ? boost::json::serialize(*v) : std::string("(null)");
  };
  if (!got.failed && text_of(got.value) != text_of(expected.value)) std::abort();
  return 0;
}
