// The worker's decoder of the request record against Protocol::parse_request,
// which builds the whole record first: on any input both must accept or
// refuse alike (the same kind and text), and agree on what the daemon uses,
// the four names and a save's crontab text. The first byte's bits pick the
// form. Without PIECES the bytes are the record as they stand. With it, the
// rest is cut at NUL bytes into the seven members' values (data first), then
// raw text added after them (other members, duplicates), so that most
// inputs come near a valid record: an empty value is a save's (or, with
// LEAVE_OUT, the member is left out), and with CRONTAB the data value is
// the text of {"crontab":"..."}; with TWICE each member given a value is
// given its empty value before it (and data's crontab "t" before its text),
// for the rule of duplicates; control bytes in a piece stand for tokens
// (expand). NO_CLOSING_TEXT leaves the closing text off.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/RequestRecord.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;

namespace {

// The bits of the first byte.
constexpr unsigned PIECES = 1, CRONTAB = 2, NO_CLOSING_TEXT = 4, LEAVE_OUT = 8, TWICE = 16;

struct Decoded {
  std::optional<Protocol::RequestError::Kind> kind;
  std::string error;
  std::optional<std::string> names[4];
  std::optional<std::string> crontab;
};

Decoded by_record(const std::string& wire) {
  Decoded d;
  try {
    otwrapd::RequestRecord r = otwrapd::decode_request_record(wire);
    d.names[0] = r.namespace_, d.names[1] = r.module, d.names[2] = r.function, d.names[3] = r.action;
    if (r.crontab) d.crontab = std::string(std::string_view(*r.crontab));
  } catch (const Protocol::RequestError& e) {
    d.kind = e.kind();
    d.error = e.what();
  }
  return d;
}

Decoded by_tree(const std::string& wire) {
  Decoded d;
  try {
    Protocol::Request r = Protocol::parse_request(wire);
    d.names[0] = r.namespace_, d.names[1] = r.module, d.names[2] = r.function, d.names[3] = r.action;
    const boost::json::value* text = r.data.is_object() ? r.data.get_object().if_contains("crontab") : nullptr;
    if (text && text->is_string()) d.crontab = std::string(std::string_view(text->get_string()));
  } catch (const Protocol::RequestError& e) {
    d.kind = e.kind();
    d.error = e.what();
  }
  return d;
}

// The members in the order of the pieces, the ones a decoder does most with
// first (fewer cuts to reach them), and each one's value when its piece is
// empty: a save of the text "t".
constexpr std::size_t ORDER[] = {6, 3, 4, 5, 0, 1, 2};
constexpr std::string_view DEFAULTS[] = {R"("1.0")", R"("Ostrel")", R"("Cron")",         R"("save")",
                                         "null",     "{}",          R"({"crontab":"t"})"};

// In the pieces, control bytes that JSON never holds raw (blanks excepted)
// stand for tokens of the record, so that one mutation writes a key or a
// surrogate escape: a dictionary of its own.
std::string expand(std::string_view piece) {
  // By byte; "" keeps the byte (NUL cuts the pieces; tab, line feed and
  // carriage return are blanks).
  static constexpr std::string_view TOKENS[] = {"",
                                                R"("crontab":)",
                                                R"({"crontab":")",
                                                R"("})",
                                                R"(\u)",
                                                R"("version":"1.0")",
                                                R"("function":)",
                                                R"("action":)",
                                                R"("env":)",
                                                "",
                                                "",
                                                R"("namespace":)",
                                                R"("module":)",
                                                "",
                                                "[[[[[[[[",
                                                "]]]]]]]]",
                                                R"(\ud83d)",
                                                R"(\ude00)",
                                                R"("data":)",
                                                R"("save")",
                                                R"("fetch")",
                                                R"("Ostrel")",
                                                R"("Cron")",
                                                "null"};
  std::string out;
  for (char c : piece) {
    const auto b = static_cast<unsigned char>(c);
    if (b < std::size(TOKENS) && !TOKENS[b].empty())
      out += TOKENS[b];
    else
      out += c;
  }
  return out;
}

std::string record_of(std::string_view rest, unsigned form) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t nul = rest.find('\0', at);
    pieces.push_back(rest.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  pieces.resize(std::max(pieces.size(), Protocol::RECORD_KEYS.size()));
  std::string r = "{";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool member = i < Protocol::RECORD_KEYS.size();
    if (pieces[i].empty() && (!member || form & LEAVE_OUT)) continue;
    if (r.size() > 1) r += ',';
    if (!member) {
      r += expand(pieces[i]);
      continue;
    }
    const std::size_t m = ORDER[i];
    const std::string key = '"' + std::string(Protocol::RECORD_KEYS[m]) + "\":";
    if (form & TWICE && !pieces[i].empty()) r += key + std::string(DEFAULTS[m]) + ',';
    r += key;
    if (pieces[i].empty())
      r += DEFAULTS[m];
    else if (m == 6 && form & CRONTAB)
      r += std::string(form & TWICE ? R"({"crontab":"t",)" : "{") + R"("crontab":")" + expand(pieces[i]) + "\"}";
    else
      r += expand(pieces[i]);
  }
  return r + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string wire = data[0] & PIECES ? record_of(rest, data[0]) : std::string(rest);
  if (!(data[0] & NO_CLOSING_TEXT)) wire += Protocol::REQUEST_END;
  const Decoded a = by_record(wire), b = by_tree(wire);
  bool same = a.kind == b.kind && a.error == b.error && a.crontab == b.crontab;
  for (int i = 0; i < 4; ++i) same = same && a.names[i] == b.names[i];
  if (!same) {
    std::fprintf(stderr, "the decoders differ: \"%s\" and \"%s\"\n", a.error.c_str(), b.error.c_str());
    std::abort();
  }
  return 0;
}
