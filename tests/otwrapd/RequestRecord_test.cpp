// The worker's decoder of the request record, case by case against what it
// must give (the names, a save's text, or the failure text of docs/otwrapd.md
// "bad record") and against Protocol::parse_request, which builds the whole
// record first: both must accept and refuse alike, with the same texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/RequestRecord.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;
using otwrapd::RequestRecord;

namespace {

using Text = std::optional<std::string>;

// The seven members in order, each given as its JSON text; a member given
// as "" is left out.
std::string members(std::string_view version, std::string_view ns, std::string_view module, std::string_view function,
                    std::string_view action, std::string_view env, std::string_view data, std::string_view more = "") {
  // Paired with RECORD_KEYS by index, so both must keep the same order and length; otherwise a
  // value would land under another key.
  const std::string_view values[] = {version, ns, module, function, action, env, data};
  std::string r = "{";
  for (std::size_t i = 0; i < Protocol::RECORD_KEYS.size(); ++i) {
    if (values[i].empty()) continue;
    // The comma depends on what is already written, not on the index: with version left out, the
    // record starts with "namespace" and has no stray comma.
    if (r.size() > 1) r += ',';
    r += '"' + std::string(Protocol::RECORD_KEYS[i]) + "\":" + std::string(values[i]);
  }
  // Added as it stands after data, so it can repeat a member. fetch(R"("function":"save")") holds
  // function twice, "fetch" and then "save", and must decode as a save because the last one wins.
  if (!more.empty()) r += (r.size() > 1 ? "," : "") + std::string(more);
  return r + "}";
}

// A valid save around the given data, which is JSON text and not a plain string; more can add or
// repeat members at the end.
std::string save(std::string_view data, std::string_view more = "") {
  return members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("save")", "null", "{}", data, more);
}
std::string fetch(std::string_view more = "") {
  return members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", R"({"REMOTE_ADDR":"192.0.2.7"})", "null",
                 more);
}
// nested(2) is "[[]]". Inside a save, the record and data are two levels already, so nested(510)
// reaches a depth of 512 and is accepted, while nested(511) reaches 513 and is refused.
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A syntax fault outranks any other, even one that comes earlier in the text: a record with
// version "2.0", a number as namespace and an array as env still gets this text when its data is
// the broken word "nul".
constexpr std::string_view NOT_JSON = "the request record is not JSON";
constexpr std::string_view NOT_OBJECT = "the request record is not an object";
// Distinct keys are counted, not written members. Six keys with version given twice are seven
// members but get this text; six other keys with version given twice are seven distinct keys and
// pass the count, to be refused for lacking namespace.
constexpr std::string_view NOT_SEVEN = "the request record does not have exactly the seven members";
// Only the text "1.0" will do: the number 1.0, "1.00" and "1.0 " are all refused. This check comes
// before those of the names and env.
constexpr std::string_view WRONG_VERSION = "the request is not of protocol version 1.0";
// A name may be a text or null. When a name and env are both wrong, this text is the one given.
constexpr std::string_view BAD_NAME = "a name of the request is not a text";
constexpr std::string_view BAD_ENV = "env is not an object";

// The common form into which both decoders' results are brought, so that one expected value serves
// for both. An empty error means that the record was decoded.
struct Decoded {
  std::string error;  // the failure text, or empty
  // Null and an empty text are different results: {"crontab":""} gives "", while data without a
  // crontab text gives null.
  Text namespace_, module, function, action, crontab;
  // Compares the names and the crontab too, so a refusal matches only if nothing but the error is
  // set.
  bool operator==(const Decoded&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this. Texts are quoted, so a null is
// told apart from the text "null".
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  auto t = [](const Text& s) { return s ? '"' + *s + '"' : std::string("null"); };
  return os << "{error: " << d.error << ", names: " << t(d.namespace_) << " " << t(d.module) << " " << t(d.function)
            << " " << t(d.action) << ", crontab: " << t(d.crontab) << "}";
}

// Runs the decoder under test. d is filled only once decoding has returned, so a refusal leaves
// its names and crontab null, as refused() expects. An exception of another type is not caught
// here and fails the test.
Decoded by_record(const std::string& wire) {
  Decoded d;
  try {
    RequestRecord r = otwrapd::decode_request_record(wire);
    d = {"", r.namespace_, r.module, r.function, r.action, std::nullopt};
    // Stays null if the decoder found no text under crontab. Going through a string_view carries
    // the length along, so the bytes are copied as they are.
    if (r.crontab) d.crontab = std::string(std::string_view(*r.crontab));
  } catch (const Protocol::RequestError& e) {
    d.error = e.what();
  }
  return d;
}

// The reference result: parse_request builds the whole record, and the crontab is then looked up
// in the finished tree.
Decoded by_tree(const std::string& wire) {
  Decoded d;
  try {
    Protocol::Request r = Protocol::parse_request(wire);
    d = {"", r.namespace_, r.module, r.function, r.action, std::nullopt};
    // if_contains may only be asked of an object, and data can also be null or an array. It looks
    // at the top level of data alone, so {"x":{"crontab":"t"}} gives null. The function is not
    // considered here: a fetch whose data held a crontab text would give that text.
    const boost::json::value* text = r.data.is_object() ? r.data.get_object().if_contains("crontab") : nullptr;
    // A crontab of another type, such as ["t"] or 1, leaves the result null and is no error at
    // this stage.
    if (text && text->is_string()) d.crontab = std::string(std::string_view(text->get_string()));
  } catch (const Protocol::RequestError& e) {
    d.error = e.what();
  }
  return d;
}

// Held as Text because the members they are compared with can also be null.
const Text OSTREL = "Ostrel", CRON = "Cron", FETCH = "fetch", SAVE = "save";

// The result for fetch() and its variants; action is null unless a case gives one.
Decoded fetched(Text action = std::nullopt) { return {"", OSTREL, CRON, FETCH, action, std::nullopt}; }
// saved(std::nullopt) is a save that decodes but carries no text, which differs from saved(""), a
// save of an empty crontab.
Decoded saved(Text text) { return {"", OSTREL, CRON, SAVE, std::nullopt, text}; }
Decoded refused(std::string_view why) { return {std::string(why), {}, {}, {}, {}, {}}; }

// Cases with repeated members show why a verdict has to wait for the end of the record. An action
// of [1] followed by the action "a" is accepted, since the last one counts, while the version
// "1.0" followed by "1.00" is refused. A decoder that refused at the first wrong value would fail
// the former, and one that kept the first value would fail the latter.
TEST(DaemonRequestRecord, DecodesAsTheWholeTreeDoesWithoutBuildingIt) {
  struct Case {
    std::string what;
    std::string record;  // the closing text is added
    Decoded want;
  };
  // Sixteen bytes: eleven of the crontab line, CR, LF, 0xff, 0xfe and a backspace. 0xff and 0xfe
  // never occur in UTF-8, so the decoder must hand on bytes that are not valid text. In the record
  // they stand raw, while CR, LF and the backspace are written as escapes.
  const std::string bytes("0 * * * * x\r\n\xff\xfe\b", 16);
  const Case cases[] = {
      // Requests that decode.
      {"a fetch", fetch(), fetched()},
      {"a save, its bytes kept and its escapes decoded",
       save(R"({"crontab":"0 * * * * x\r\n)"
            "\xff\xfe"
            R"(\b"})"),
       saved(bytes)},
      {"unicode escapes and a surrogate pair", save(R"({"crontab":"\u00e9\ud83d\ude00\u0041\u0022\\u0041"})"),
       saved("\xc3\xa9\xf0\x9f\x98\x80"
             "A\"\\u0041")},
      {"an empty text", save(R"({"crontab":""})"), saved("")},
      {"every name null, members in another order",
       R"({"data":null,"env":null,"action":null,"function":null,"module":null,"namespace":null,"version":"1.0"})",
       {"", {}, {}, {}, {}, {}}},
      {"blanks between the tokens",
       " { \"version\" : \"1.0\" , \"namespace\" : \"Ostrel\" , \"module\" : \"Cron\" , \"function\" : \"fetch\" , "
       "\"action\" : null , \"env\" : { } , \"data\" : null } \t\r\n",
       fetched()},
      {"keys spelled with escapes",
       R"({"vers\u0069on":"1.0","namespace":"Ostrel","module":"Cron","function":"save",)"
       R"("action":null,"env":{},"d\u0061ta":{"cron\u0074ab":"t"}})",
       saved("t")},
      {"an action text", members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", R"("x\ty")", "{}", "null"),
       fetched("x\ty")},
      {"env holding anything",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null",
               R"({"A":[1,2.5e300,{"b":null}],"B":true,"A":"dup"})", "null"),
       fetched()},
      {"data of a fetch holding anything",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", R"([{"crontab":"t"},-0.5e-3])"),
       fetched()},
      {"nesting at the depth limit", save("{\"crontab\":\"t\",\"x\":" + nested(510) + "}"), saved("t")},
      // Duplicate members: the last one wins.
      {"a name given twice", fetch(R"("function":"save")"), {"", OSTREL, CRON, SAVE, std::nullopt, std::nullopt}},
      {"a version given twice, the right one last", save(R"({"crontab":"t"})", R"("version":"1.0")"), saved("t")},
      {"data given twice", save(R"({"crontab":"t"})", R"("data":null)"), saved(std::nullopt)},
      {"data given twice, the text last", save("null", R"("data":{"crontab":"u"})"), saved("u")},
      {"crontab given twice", save(R"({"crontab":"t","other":[{"crontab":1}],"crontab":"u"})"), saved("u")},
      {"crontab given twice, a number last", save(R"({"crontab":"t","crontab":1})"), saved(std::nullopt)},
      {"crontab given twice, a text last", save(R"({"crontab":{"crontab":"x"},"crontab":"u"})"), saved("u")},
      {"crontab deeper in data", save(R"({"x":{"crontab":"t"}})"), saved(std::nullopt)},
      {"crontab not a text", save(R"({"crontab":["t"]})"), saved(std::nullopt)},
      {"a key that only begins as crontab", save(R"({"crontabs":"t","cronta":"u"})"), saved(std::nullopt)},

      // The closing text.
      {"no closing text", "", refused("the request does not end with the closing text")},

      // Not JSON, wherever the fault lies, and before any other fault.
      {"empty", " ", refused(NOT_JSON)},
      {"cut short", fetch().substr(0, 30), refused(NOT_JSON)},
      {"more after the record", fetch() + " {}", refused(NOT_JSON)},
      {"a trailing comma", fetch().insert(fetch().size() - 1, ","), refused(NOT_JSON)},
      {"a comment", fetch().insert(1, "/**/"), refused(NOT_JSON)},
      {"an unpaired surrogate in data", save(R"({"x":"\ud800"})"), refused(NOT_JSON)},
      {"a leading surrogate at the end of a string in env",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", R"({"\ud83d":""})", "null"),
       refused(NOT_JSON)},
      {"a raw control byte in a text", save("{\"crontab\":\"a\nb\"}"), refused(NOT_JSON)},
      {"nesting past the depth limit", save("{\"crontab\":\"t\",\"x\":" + nested(511) + "}"), refused(NOT_JSON)},
      {"100,000 nested arrays in action",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", nested(100000), "{}", "null"), refused(NOT_JSON)},
      {"a wrong member first, a fault in the syntax after it",
       members(R"("2.0")", "1", R"("Cron")", R"("fetch")", "[0,0]", "[]", "nul"), refused(NOT_JSON)},
      {"a member missing, a fault in the syntax after it", R"({"version":"1.0","data":[1,]})", refused(NOT_JSON)},

      // Not an object.
      {"an array", R"([{"version":"1.0"}])", refused(NOT_OBJECT)},
      {"null", "null", refused(NOT_OBJECT)},
      {"a text", R"("{}")", refused(NOT_OBJECT)},
      {"a number", "7", refused(NOT_OBJECT)},

      // Not the seven members.
      {"six", members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", ""), refused(NOT_SEVEN)},
      {"eight", fetch(R"("extra":1)"), refused(NOT_SEVEN)},
      {"seven with one given twice",
       members(R"("1.0")", R"("Ostrel")", "", R"("fetch")", "null", "{}", "null", R"("version":"1.0")"),
       refused(NOT_SEVEN)},
      {"none", "{}", refused(NOT_SEVEN)},
      {"eight others", R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0})", refused(NOT_SEVEN)},
      {"six others and one of the seven, given twice",
       R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"version":"1.0","version":"1.0"})",
       refused("the request record lacks namespace")},

      // Seven members, one of them another key: the first missing one named.
      {"module replaced", members(R"("1.0")", R"("Ostrel")", "", R"("fetch")", "null", "{}", "null", R"("modul":null)"),
       refused("the request record lacks module")},
      {"version replaced, its place taken by another key given twice",
       members("", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null", R"("x":1,"x":2)"),
       refused("the request record lacks version")},
      {"data replaced",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "", R"("Data":null)"),
       refused("the request record lacks data")},

      // The version.
      {"another version", members(R"("2.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null"),
       refused(WRONG_VERSION)},
      {"a version number", members("1.0", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null"),
       refused(WRONG_VERSION)},
      {"a null version", members("null", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null"),
       refused(WRONG_VERSION)},
      {"a version that begins right",
       members(R"("1.0 ")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null"), refused(WRONG_VERSION)},
      {"a version in an array", members(R"(["1.0"])", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "{}", "null"),
       refused(WRONG_VERSION)},
      {"the right version, then another", fetch(R"("version":"1.00")"), refused(WRONG_VERSION)},
      {"another version and a name not a text",
       members(R"("1")", R"("Ostrel")", R"("Cron")", R"("fetch")", "[0]", "[]", "null"), refused(WRONG_VERSION)},

      // The names.
      {"a namespace number", members(R"("1.0")", "1", R"("Cron")", R"("fetch")", "null", "{}", "null"),
       refused(BAD_NAME)},
      {"a module object", members(R"("1.0")", R"("Ostrel")", R"({"m":"Cron"})", R"("fetch")", "null", "{}", "null"),
       refused(BAD_NAME)},
      {"a function true", members(R"("1.0")", R"("Ostrel")", R"("Cron")", "true", "null", "{}", "null"),
       refused(BAD_NAME)},
      {"an action array", members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "[0,0,0]", "{}", "null"),
       refused(BAD_NAME)},
      {"a name text, then an array", fetch(R"("action":[])"), refused(BAD_NAME)},
      {"a name array, then a text",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "[1]", "{}", "null", R"("action":"a")"),
       fetched("a")},
      {"a name not a text and env not an object",
       members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "0", "[]", "null"), refused(BAD_NAME)},

      // env.
      {"an env array", members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", "[]", "null"),
       refused(BAD_ENV)},
      {"an env text", members(R"("1.0")", R"("Ostrel")", R"("Cron")", R"("fetch")", "null", R"("{}")", "null"),
       refused(BAD_ENV)},
      {"an env object, then a number", fetch(R"("env":0)"), refused(BAD_ENV)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The one case without the closing text is found by its description, so renaming it there
    // means renaming it here; otherwise the closing text would be added and another error result.
    const std::string wire = c.record + (c.what == "no closing text" ? "" : std::string(Protocol::REQUEST_END));
    // Both are EXPECT checks against the same value, so a failure shows which of the two decoders
    // departs from it, and the remaining cases still run.
    EXPECT_EQ(by_record(wire), c.want);
    EXPECT_EQ(by_tree(wire), c.want);
  }
}

}  // namespace
