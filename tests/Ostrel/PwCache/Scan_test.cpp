#include "Ostrel/PwCache/Scan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Scan = Ostrel::PwCache::Scan;

namespace {

// Every way this machine can search, so that the SSE2 scan is tested on an
// AVX2 machine too.
std::vector<Scan::Isa> isas() {
  std::vector<Scan::Isa> out;
  for (Scan::Isa i : {Scan::Isa::plain, Scan::Isa::sse2, Scan::Isa::avx2})
    if (Scan::supported(i)) out.push_back(i);
  return out;
}

const char* name(Scan::Isa i) { return i == Scan::Isa::plain ? "plain" : i == Scan::Isa::sse2 ? "sse2" : "avx2"; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text in memory of exactly its size, so that the sanitizer build
// catches a load past its end.
struct Text {
  explicit Text(std::string_view s) : bytes(new char[s.size() + 1]), size(s.size()) { s.copy(bytes.get(), s.size()); }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Every occurrence, found the plain way.
std::vector<std::size_t> expected(std::string_view text, std::string_view needle, bool fold) {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p + needle.size() <= text.size(); ++p) {
    bool eq = true;
    for (std::size_t j = 0; eq && j < needle.size(); ++j)
      eq = fold ? lower(text[p + j]) == lower(needle[j]) : text[p + j] == needle[j];
    if (eq) out.push_back(p);
  }
  return out;
}

std::vector<std::size_t> found(const Text& t, const Scan::Needle& n) {
  std::vector<std::size_t> out;
  for (std::size_t p = n.find(t.bytes.get(), t.size, 0); p != Scan::npos; p = n.find(t.bytes.get(), t.size, p + 1)) {
    out.push_back(p);
    if (n.size() == 0 && p == t.size) break;
  }
  return out;
}

}  // namespace

TEST(Scan, ChoosesWhatTheProcessorHas) {
  EXPECT_TRUE(Scan::supported(Scan::Isa::plain));
  EXPECT_TRUE(Scan::supported(Scan::best()));
#if defined(__x86_64__)
  // The C library's record read by hand agrees with the compiler's own check.
  EXPECT_TRUE(Scan::supported(Scan::Isa::sse2));
  EXPECT_EQ(Scan::supported(Scan::Isa::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(Scan::best(), __builtin_cpu_supports("avx2") ? Scan::Isa::avx2 : Scan::Isa::sse2);
#endif
}

TEST(Scan, FindsEveryOccurrenceAPlainSearchFinds) {
  // Few distinct bytes, so that probe bytes agree often and blocks hold many
  // candidates; needles up to longer than a block.
  std::mt19937 rng(12);
  const std::string alphabet = "::\n0aA1z";
  auto draw = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = draw(rng() % 400);
    const std::size_t nlen = round % 5 == 0 ? rng() % 80 : rng() % 5;
    // Mostly a piece of the text itself, so that there is something to find.
    std::string needle = draw(nlen);
    if (text.size() > nlen && round % 2) needle = text.substr(rng() % (text.size() - nlen), nlen);
    const bool fold = round % 3 == 0;
    const Text t(text);
    for (Scan::Isa isa : isas()) {
      const Scan::Needle n(needle, fold, isa);
      SCOPED_TRACE(testing::Message() << name(isa) << " fold " << fold << " needle " << testing::PrintToString(needle)
                                      << " in " << testing::PrintToString(text));
      ASSERT_EQ(n.isa(), needle.empty() ? Scan::Isa::plain : isa);
      ASSERT_EQ(found(t, n), expected(text, needle, fold));
    }
  }
}

TEST(Scan, FindsANeedleAtEveryOffsetUpToTheLastByte) {
  // Blocks and the plain rest: the needle at each place of texts of many
  // lengths, after a near miss that only the full compare rejects.
  for (std::string_view needle : {std::string_view(":0"), std::string_view("\nuser9:"), std::string_view(":1000")}) {
    std::string miss(needle);
    miss[1] = 'q';
    for (std::size_t len = needle.size(); len < 200; len += 7)
      for (std::size_t at = 0; at + needle.size() <= len; ++at) {
        std::string text(len, 'x');
        if (at >= miss.size()) text.replace(0, miss.size(), miss);
        text.replace(at, needle.size(), needle);
        const Text t(text);
        for (Scan::Isa isa : isas()) {
          SCOPED_TRACE(testing::Message() << name(isa) << " " << testing::PrintToString(text));
          EXPECT_EQ(Scan::Needle(needle, false, isa).find(t.bytes.get(), t.size), at);
          EXPECT_EQ(Scan::Needle(needle, false, isa).find(t.bytes.get(), t.size, at + 1), Scan::npos);
        }
      }
  }
}

TEST(Scan, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view needle, text;
    bool found;
  };
  // Bytes that differ from a needle byte only in bit 0x20 but are no pair
  // of letters: "\x1a" and ":", "@" and "`", "[" and "{", Latin-1 letters.
  const Case cases[] = {
      {"\nRoot:", "x\nrOOT:x", true},
      {"\nroot:", "x\nROOT:x", true},
      {":0",
       "a\x1a"
       "0",
       false},
      {"`", "@", false},
      {"[x", "{x", false},
      {"\xe1", "\xc1", false},
      {"zz", "ZZ", true},
      {"az:", "AZ\x1a", false},
  };
  for (const Case& c : cases) {
    // Padded so that the block scans see the bytes too, not only the plain rest.
    const std::string text = std::string(100, '.') + std::string(c.text) + std::string(100, '.');
    const Text t(text);
    for (Scan::Isa isa : isas()) {
      SCOPED_TRACE(testing::Message() << name(isa) << " " << testing::PrintToString(std::string(c.needle)) << " in "
                                      << testing::PrintToString(std::string(c.text)));
      EXPECT_EQ(Scan::Needle(c.needle, true, isa).find(t.bytes.get(), t.size) != Scan::npos, c.found);
    }
  }
}
