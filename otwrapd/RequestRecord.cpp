// Boost's parser checks the syntax and calls a handler of its own here that
// keeps the record's shape (which of the seven members came, and of what
// type) and builds only the four names, a bounded head of version and of
// data's keys, and data's crontab text. Every shape failure is decided after
// the whole text was parsed, in parse_request's order, so that a text that
// is not JSON is refused as such wherever its fault lies, as before.
//
// Where it differs from building the tree, in the values it does not build:
// an allocation that fails while the tree of env or data or a wrongly typed
// member is built made parse_request refuse the record as "not JSON"; here
// those values take no memory and cannot fail so. Refusing a request for the
// daemon's lack of memory was never a rule of the record, so nothing that
// was meant to be refused is accepted. Boost's size limits of a container,
// a key and a string are the tree's own (the handler gives the same ones),
// so the parser enforces them as before.
#include "otwrapd/RequestRecord.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "Ostrel/JSON.hpp"
#include "Ostrel/JSON/Unicode.hpp"
#include "Ostrel/Wrap/Protocol.hpp"

namespace otwrapd {

namespace json = boost::json;
namespace Protocol = Ostrel::Wrap::Protocol;
using Kind = Protocol::RequestError::Kind;

namespace {

constexpr std::size_t VERSION_MEMBER = 0;
constexpr std::size_t ENV_MEMBER = 5;
constexpr std::size_t DATA_MEMBER = 6;
constexpr std::size_t NOT_A_MEMBER = Protocol::RECORD_KEYS.size();
// Distinct keys beyond the seven that decide the record's size: with this
// many it has more than seven members whatever else it holds.
constexpr std::size_t MAX_OTHER_KEYS = Protocol::RECORD_KEYS.size() + 1;
// A built text that outgrows this gets room for the rest of the record at
// once, so that it is not copied again while it grows; the pages it does
// not fill are never touched.
constexpr std::size_t LARGE_TEXT = std::size_t{64} << 10;

enum class Type { Null, Text, Object, Other };

// The first bytes of a text, at most limit of them: enough to tell whether
// it equals a text of fewer bytes.
struct Head {
  std::size_t limit;
  std::string bytes{};
  void clear() { bytes.clear(); }
  void append(std::string_view s) { bytes.append(s.substr(0, limit - std::min(limit, bytes.size()))); }
  bool operator==(std::string_view s) const { return s.size() < limit && bytes == s; }
};

template <class Text>
void grow(Text& to, std::string_view s, std::size_t room) {
  const std::size_t need = to.size() + s.size();
  if (need > to.capacity() && need > LARGE_TEXT) to.reserve(std::max(need, room));
  to.append(s);
}

class Shape {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // room: the text's size, which no string in it can outgrow.
  explicit Shape(std::size_t room) : room_(room) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    begin(Type::Object);
    if (depth_ == 1 && in_record() && member_ == DATA_MEMBER) in_data_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    if (depth_ == 1) in_data_ = false;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    begin(Type::Other);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    key(s, n);
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    key(s, n);
    key_end();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    string(s, n);
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    string(s, n);
    target_ = Target::None;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) {
    begin(Type::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The record once the whole text parsed, checked in parse_request's order.
  RequestRecord finish() {
    if (top_ != Type::Object) throw Protocol::RequestError(Kind::BadRecord, "the request record is not an object");
    const auto given = static_cast<std::size_t>(std::count(present_.begin(), present_.end(), true));
    if (given + other_keys_.size() != Protocol::RECORD_KEYS.size())
      throw Protocol::RequestError(Kind::BadRecord, "the request record does not have exactly the seven members");
    for (std::size_t i = 0; i < Protocol::RECORD_KEYS.size(); ++i)
      if (!present_[i])
        throw Protocol::RequestError(Kind::BadRecord,
                                     "the request record lacks " + std::string(Protocol::RECORD_KEYS[i]));
    if (types_[VERSION_MEMBER] != Type::Text || !(version_ == Protocol::VERSION))
      throw Protocol::RequestError(Kind::WrongVersion,
                                   "the request is not of protocol version " + std::string(Protocol::VERSION));
    for (std::size_t i = 1; i < ENV_MEMBER; ++i)
      if (types_[i] != Type::Text && types_[i] != Type::Null)
        throw Protocol::RequestError(Kind::BadRecord, "a name of the request is not a text");
    if (types_[ENV_MEMBER] != Type::Null && types_[ENV_MEMBER] != Type::Object)
      throw Protocol::RequestError(Kind::BadRecord, "env is not an object");
    RequestRecord r;
    std::optional<std::string>* const names[] = {&r.namespace_, &r.module, &r.function, &r.action};
    for (std::size_t i = 1; i < ENV_MEMBER; ++i)
      if (types_[i] == Type::Text) *names[i - 1] = std::move(names_[i - 1]);
    if (crontab_is_text_) r.crontab = std::move(crontab_);
    return r;
  }

 private:
  // Where the bytes of the string being read go.
  enum class Target { None, Version, Name, Crontab };

  bool in_record() const { return top_ == Type::Object; }

  // A value begins at the current depth.
  void begin(Type type) {
    if (depth_ == 0) {
      top_ = type;
    } else if (depth_ == 1 && in_record() && member_ != NOT_A_MEMBER) {
      // A member's value: a later one of the same key replaces it, as in the tree.
      types_[member_] = type;
      if (member_ == VERSION_MEMBER) {
        version_.clear();
        if (type == Type::Text) target_ = Target::Version;
      } else if (member_ < ENV_MEMBER) {
        names_[member_ - 1] = std::string();
        if (type == Type::Text) target_ = Target::Name;
      } else if (member_ == DATA_MEMBER) {
        drop_crontab();
      }
    } else if (depth_ == 2 && in_data_ && crontab_key_) {
      drop_crontab();
      crontab_is_text_ = type == Type::Text;
      if (crontab_is_text_) target_ = Target::Crontab;
    }
  }
  bool scalar() {
    begin(Type::Other);
    return true;
  }
  void string(std::string_view s, std::size_t n) {
    if (n == s.size()) begin(Type::Text);  // its first part
    switch (target_) {
      case Target::None: break;
      case Target::Version: version_.append(s); break;
      case Target::Name: grow(names_[member_ - 1], s, room_); break;
      case Target::Crontab: grow(crontab_, s, room_); break;
    }
  }
  void drop_crontab() {
    crontab_ = json::string();
    crontab_is_text_ = false;
  }

  // A key of the record is kept whole until it is told apart from the other
  // keys; a key of data only as far as it can equal "crontab".
  void key(std::string_view s, std::size_t n) {
    const bool first = n == s.size();
    if (depth_ == 1 && in_record()) {
      if (first) key_.clear();
      key_.append(s);
    } else if (depth_ == 2 && in_data_) {
      if (first) data_key_.clear();
      data_key_.append(s);
    }
  }
  void key_end() {
    if (depth_ == 2 && in_data_) {
      crontab_key_ = data_key_ == Protocol::KEY_CRONTAB;
      return;
    }
    if (depth_ != 1 || !in_record()) return;
    const auto* k = std::find(Protocol::RECORD_KEYS.begin(), Protocol::RECORD_KEYS.end(), key_);
    member_ = static_cast<std::size_t>(k - Protocol::RECORD_KEYS.begin());
    if (member_ != NOT_A_MEMBER) {
      present_[member_] = true;
    } else if (other_keys_.size() < MAX_OTHER_KEYS &&
               std::find(other_keys_.begin(), other_keys_.end(), key_) == other_keys_.end()) {
      other_keys_.push_back(std::move(key_));
    }
    key_ = std::string();
  }

  const std::size_t room_;
  std::size_t depth_ = 0;  // containers open
  Type top_ = Type::Null;
  Target target_ = Target::None;

  std::string key_;                      // the record's key being read
  std::size_t member_ = NOT_A_MEMBER;    // whose value comes next
  std::array<bool, 7> present_{};        // of Protocol::RECORD_KEYS
  std::array<Type, 7> types_{};          // of the last value of each
  std::vector<std::string> other_keys_;  // distinct, at most MAX_OTHER_KEYS
  Head version_{Protocol::VERSION.size() + 1};
  std::array<std::string, 4> names_{};  // namespace, module, function, action

  bool in_data_ = false;  // inside data's object, at its level or deeper
  Head data_key_{Protocol::KEY_CRONTAB.size() + 1};
  bool crontab_key_ = false;  // the key just read in data is "crontab"
  json::string crontab_;
  bool crontab_is_text_ = false;
};

}  // namespace

RequestRecord decode_request_record(std::string wire) {
  const std::string_view end = Protocol::REQUEST_END;
  if (wire.size() < end.size() || std::string_view(wire).substr(wire.size() - end.size()) != end)
    throw Protocol::RequestError(Kind::NoClosingText, "the request does not end with the closing text");
  wire.resize(wire.size() - end.size());

  json::parse_options opt;
  opt.max_depth = Ostrel::JSON::MAX_DEPTH;
  opt.allow_invalid_utf8 = true;
  std::optional<json::basic_parser<Shape>> parser;
  try {
    // As JSON::Load: the escapes repaired in place first, then the parse.
    Ostrel::JSON::Unicode::replace_unicode_escapes_with_utf8(wire);
    parser.emplace(opt, wire.size());
    json::error_code ec;
    const std::size_t used = parser->write_some(false, wire.data(), wire.size(), ec);
    if (ec || used < wire.size()) throw Protocol::RequestError(Kind::NotJson, "the request record is not JSON");
  } catch (const Protocol::RequestError&) {
    throw;
  } catch (const std::exception&) {
    // As parse_request, whatever failed while decoding: the repair's
    // unpaired surrogate, or memory.
    throw Protocol::RequestError(Kind::NotJson, "the request record is not JSON");
  }
  return parser->handler().finish();
}

}  // namespace otwrapd
