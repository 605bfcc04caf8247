// Runs the public JSON conformance cases (JSONTestSuite) through the strict
// Load: every y_ case must be accepted, every n_ case rejected without a
// crash, and each i_ case (where the standard lets parsers choose) has the
// outcome decided below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Ostrel/Exception.hpp"
#include "Ostrel/JSON.hpp"

namespace fs = std::filesystem;

namespace {

enum Outcome { kAccepted, kJSONError, kRepairError };

const char* name_of(Outcome o) {
  switch (o) {
    case kAccepted: return "accepted";
    case kJSONError: return "JSON error";
    case kRepairError: return "repair error";
  }
  return "?";
}

Outcome load(std::string text) {
  try {
    Ostrel::JSON::Load(text, "conformance");
    return kAccepted;
  } catch (const Ostrel::Exception::JSONParseError&) {
    return kJSONError;
  } catch (const std::runtime_error&) {
    return kRepairError;  // an unpaired surrogate escape
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The decided i_ outcomes. Texts are bytes: malformed UTF-8 is accepted
// as it stands, UTF-16 is not JSON text here. Numbers out of range are
// accepted (as doubles, infinity for overflow) except where Boost refuses the
// exponent. Unpaired surrogate escapes fail in the escape repair. 500 levels
// are within the nesting limit of 512. A byte-order mark is not JSON.
const std::map<std::string, Outcome> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", kAccepted},
    {"i_number_huge_exp.json", kJSONError},
    {"i_number_neg_int_huge_exp.json", kAccepted},
    {"i_number_pos_double_huge_exp.json", kAccepted},
    {"i_number_real_neg_overflow.json", kAccepted},
    {"i_number_real_pos_overflow.json", kAccepted},
    {"i_number_real_underflow.json", kAccepted},
    {"i_number_too_big_neg_int.json", kAccepted},
    {"i_number_too_big_pos_int.json", kAccepted},
    {"i_number_very_big_negative_int.json", kAccepted},
    {"i_object_key_lone_2nd_surrogate.json", kRepairError},
    {"i_string_1st_surrogate_but_2nd_missing.json", kRepairError},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", kRepairError},
    {"i_string_UTF-16LE_with_BOM.json", kJSONError},
    {"i_string_UTF-8_invalid_sequence.json", kAccepted},
    {"i_string_UTF8_surrogate_U+D800.json", kAccepted},
    {"i_string_incomplete_surrogate_and_escape_valid.json", kRepairError},
    {"i_string_incomplete_surrogate_pair.json", kRepairError},
    {"i_string_incomplete_surrogates_escape_valid.json", kRepairError},
    {"i_string_invalid_lonely_surrogate.json", kRepairError},
    {"i_string_invalid_surrogate.json", kRepairError},
    {"i_string_invalid_utf-8.json", kAccepted},
    {"i_string_inverted_surrogates_U+1D11E.json", kRepairError},
    {"i_string_iso_latin_1.json", kAccepted},
    {"i_string_lone_second_surrogate.json", kRepairError},
    {"i_string_lone_utf8_continuation_byte.json", kAccepted},
    {"i_string_not_in_unicode_range.json", kAccepted},
    {"i_string_overlong_sequence_2_bytes.json", kAccepted},
    {"i_string_overlong_sequence_6_bytes.json", kAccepted},
    {"i_string_overlong_sequence_6_bytes_null.json", kAccepted},
    {"i_string_truncated-utf-8.json", kAccepted},
    {"i_string_utf16BE_no_BOM.json", kJSONError},
    {"i_string_utf16LE_no_BOM.json", kJSONError},
    {"i_structure_500_nested_arrays.json", kAccepted},
    {"i_structure_UTF-8_BOM_empty_object.json", kJSONError},
};

}  // namespace

TEST(JSONConformance, JSONTestSuiteParsing) {
  const fs::path dir = fs::path(OSTREL_SHARED_DIR) / "conformance/JSONTestSuite/test_parsing";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "conformance data not found at " << dir;
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const Outcome got = load(slurp(entry.path()));
    switch (name[0]) {
      case 'y':
        ++y;
        EXPECT_EQ(got, kAccepted) << name_of(got);
        break;
      case 'n':
        ++n;
        EXPECT_NE(got, kAccepted);
        break;
      case 'i': {
        ++i;
        auto it = kImplementationDefined.find(name);
        if (it == kImplementationDefined.end()) {
          ADD_FAILURE() << "undecided i_ case, got " << name_of(got);
        } else {
          EXPECT_EQ(got, it->second) << "got " << name_of(got) << ", decided " << name_of(it->second);
        }
        break;
      }
      default: break;
    }
  }
  EXPECT_GT(y, 0);
  EXPECT_GT(n, 0);
  EXPECT_EQ(i, static_cast<int>(kImplementationDefined.size()));
}
