// The exception family. Every structured failure of the library is an object
// of a class Ostrel::Exception::<type>, derived from Base: the library's own
// code throws the class, and create(type, params) makes one from a type name
// for callers that have only the name. A caller that tolerates one kind of
// failure catches that class; everything else travels up to main's
// fatal-error rule, where what() is the text shown to the user.
//
// The 22 operations of the family are entry points: function pointers that
// start out bound to a loader. The first call of any of them constructs the
// exception core (Ostrel/Exception/CORE), which points all 22 at its real
// operations; the loader then makes the call it was asked for. Later calls go
// straight to the core. A road that never raises never builds the core.
//
// Identifier mapping: the entry points "__create" and "new" are spelled
// create_ and new_ (C++ reserves the first and forbids the second).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): raise(type, params).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ostrel::Exception {

// Read by the core: messages are rendered in the process's language. Only
// English texts exist, so every rendering is the English one.
inline constexpr int LOCALIZE_STRINGS = 1;

// Parameters as (name, value) pairs, in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

class Base : public std::exception {
 public:
  Base(std::string type, Params params);
  ~Base() override;
  Base(const Base&) = default;
  Base& operator=(const Base&) = default;

  const std::string& type() const noexcept { return type_; }
  const Params& params() const noexcept { return params_; }
  // The value of a parameter, or nothing when it was not given.
  std::optional<std::string> get(std::string_view name) const;

  // The message without the id (to_string_no_id): a sentence for the known
  // types ("File not found: /x"), "<type>: name=value, ..." for the others,
  // the text given to create_raw when there was one.
  const char* what() const noexcept override;

  // Throws *this as its most derived class.
  [[noreturn]] virtual void raise() const;

 protected:
  std::string type_;
  Params params_;
  mutable std::string text_;

 private:
  friend struct Access;
  std::optional<std::string> raw_message_;  // create_raw's text
  std::string id_;                          // set by _init
  std::string trace_;                       // " at 0x... 0x..." from _init
  std::vector<std::exception_ptr> auxiliary_;
};

// Asks a class's constructor for a bare object: the family's constructor
// (new_) gives it its id and call trace afterwards.
struct Bare {};

// Gives every concrete class its raise() and its type name. The library's
// own code throws the class itself, so a misspelt type does not compile:
//   throw Exception::IO::FileNotFound({{"path", path}, {"error", "2"}});
// That object gets its id and call trace (_init) as it is made, exactly as
// one made by create(type, params).
template <class Self>
class Kind : public Base {
 public:
  explicit Kind(Params params);
  Kind(Bare, Params params) : Base(std::string(Self::kType), std::move(params)) {}
  [[noreturn]] void raise() const override { throw static_cast<const Self&>(*this); }
};

namespace IO {
// Parameters "path", "error" (errno in decimal, here 2).
class FileNotFound final : public Kind<FileNotFound> {
 public:
  static constexpr std::string_view kType = "IO::FileNotFound";
  using Kind::Kind;
};
// "path", "error", "mode" ("<": for reading).
class FileOpenError final : public Kind<FileOpenError> {
 public:
  static constexpr std::string_view kType = "IO::FileOpenError";
  using Kind::Kind;
};
// "path", "position", "whence" (the origin's name, "SEEK_SET"), "error".
class FileSeekError final : public Kind<FileSeekError> {
 public:
  static constexpr std::string_view kType = "IO::FileSeekError";
  using Kind::Kind;
};
// "path", "error".
class FileReadError final : public Kind<FileReadError> {
 public:
  static constexpr std::string_view kType = "IO::FileReadError";
  using Kind::Kind;
};
// Raised when no unique temporary name could be created: "path", "error".
class TempCreateError final : public Kind<TempCreateError> {
 public:
  static constexpr std::string_view kType = "IO::TempCreateError";
  using Kind::Kind;
};
// "path", "error".
class DirectoryCreateError final : public Kind<DirectoryCreateError> {
 public:
  static constexpr std::string_view kType = "IO::DirectoryCreateError";
  using Kind::Kind;
};
}  // namespace IO

// Every failed JSON decode: parameters "error" (the parser's message),
// "path" (the source name, may be absent) and "content" (the failing text;
// what() shows at most its first 200 bytes, control bytes escaped), and
// "content_size" (the text's size) when content holds only its start.
class JSONParseError final : public Kind<JSONParseError> {
 public:
  static constexpr std::string_view kType = "JSONParseError";
  using Kind::Kind;
};

// A type this program does not know as a class: still a Base, with the type.
class Generic final : public Base {
 public:
  using Base::Base;
  [[noreturn]] void raise() const override { throw *this; }
};

// While one of these lives, new exception objects record no call trace
// (for failures that are expected and caught, where the trace is waste).
class StackTraceSuppressor {
 public:
  StackTraceSuppressor();
  ~StackTraceSuppressor();
  StackTraceSuppressor(StackTraceSuppressor&& other) noexcept;
  StackTraceSuppressor(const StackTraceSuppressor&) = delete;
  StackTraceSuppressor& operator=(const StackTraceSuppressor&) = delete;
  StackTraceSuppressor& operator=(StackTraceSuppressor&&) = delete;

 private:
  bool active_;
};

// ---- The 22 entry points ------------------------------------------------

// The exception object for a type: an instance of the class of that type
// name (Generic for an unknown one), initialised by _init.
extern std::unique_ptr<Base> (*create)(std::string_view type, Params params);
// As create, with message as the whole text, used as it stands.
extern std::unique_ptr<Base> (*create_raw)(std::string_view type, std::string message);
// What create and create_raw share (spelled __create in the family).
extern std::unique_ptr<Base> (*create_)(std::string_view type, Params params, std::optional<std::string> raw_message);
// The constructor: object of the type's class, then _init.
extern std::unique_ptr<Base> (*new_)(std::string_view type, Params params);
// Gives a fresh object its id and call trace (none under a suppressor).
extern void (*_init)(Base& e);
extern std::optional<std::string> (*get)(const Base& e, std::string_view name);
// Replaces (or adds) a parameter; the message follows.
extern void (*set)(Base& e, std::string_view name, std::string value);
// A short text that tells apart the failures of one run in a log.
extern std::string (*id)(const Base& e);
extern void (*set_id)(Base& e, std::string new_id);
// The message followed by the call trace taken at creation.
extern std::string (*longmess)(const Base& e);
// The text of any exception: to_string for the family, what() otherwise.
extern std::string (*get_string)(const std::exception& e);
extern std::string (*get_string_no_id)(const std::exception& e);
// "(XID <id>) <message>", then one line per auxiliary exception.
extern std::string (*to_string)(const Base& e);
extern std::string (*to_string_no_id)(const Base& e);
extern std::string (*to_en_string)(const Base& e);
extern std::string (*to_en_string_no_id)(const Base& e);
extern std::string (*to_locale_string)(const Base& e);
extern std::string (*to_locale_string_no_id)(const Base& e);
// Forgets the language chosen for rendering; the next rendering chooses again.
extern void (*_reset_locale)();
// Records a failure that happened while handling e (for instance in clean-up).
extern void (*add_auxiliary_exception)(Base& e, std::exception_ptr auxiliary);
extern std::vector<std::exception_ptr> (*get_auxiliary_exceptions)(const Base& e);
extern StackTraceSuppressor (*get_stack_trace_suppressor)();

// Points every entry point back at its loader (tests of the lazy binding).
void _bind_loaders();

// create(type, params)->raise().
[[noreturn]] void raise(std::string_view type, Params params);

template <class Self>
Kind<Self>::Kind(Params params) : Base(std::string(Self::kType), std::move(params)) {
  _init(*this);
}

}  // namespace Ostrel::Exception
