// The real operations of the exception family. load() builds the core state
// (once) and rebinds the entry points declared in Ostrel/Exception.hpp.
//
// Ids are "<pid>.<n>": unique within a host's log for the life of a process
// and free of any system call that could fail while a failure is reported.
#include "Ostrel/Exception/CORE.hpp"

#include <errno.h>
#include <unistd.h>

#include <charconv>

#include "Ostrel/Carp.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/Escape.hpp"
#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::Exception {

// The one way into Base's private state, for the core's operations.
struct Access {
  // Each accessor has a const and a mutable form where both are needed, so the rendering code can
  // take a const Base and only the operations that modify an exception get a writable reference.
  static std::optional<std::string>& raw(Base& e) { return e.raw_message_; }
  static const std::optional<std::string>& raw(const Base& e) { return e.raw_message_; }
  static std::string& id(Base& e) { return e.id_; }
  static const std::string& id(const Base& e) { return e.id_; }
  static std::string& trace(Base& e) { return e.trace_; }
  static const std::string& trace(const Base& e) { return e.trace_; }
  static std::vector<std::exception_ptr>& aux(Base& e) { return e.auxiliary_; }
  static const std::vector<std::exception_ptr>& aux(const Base& e) { return e.auxiliary_; }
  static Params& params(Base& e) { return e.params_; }
  // Drops the stored text. The raw message, the parameters and the auxiliaries all feed the
  // rendering, so an operation that changes one of them calls this afterwards.
  static void forget_text(Base& e) { e.text_.clear(); }
};

namespace CORE {

namespace {

// Trivially destructible on purpose (see the header).
struct State {
  // Incremented before use, so the first id of a process ends in ".1".
  unsigned long next_id = 0;
  // A depth rather than a flag: with two suppressors nested, leaving the inner one brings it from
  // 2 to 1 and traces stay off until it is back at 0.
  int suppressors = 0;
  const char* locale = nullptr;  // chosen on the first localized rendering
};

// A function-local static is set up on the first call, so an exception raised while other static
// objects are still being constructed finds it ready.
State& state() {
  static State s;
  return s;
}

// Counted in bytes of the content before escaping, so the excerpt printed can be longer than this.
constexpr std::size_t kContentExcerpt = 200;

// The error text for an "error" parameter holding errno in decimal.
std::string error_text(const Base& e) {
  // "2" gives the system's text for errno 2, while "2x" or "syntax error" is already a message and
  // comes back as it is. A missing parameter gives the fixed text.
  auto v = e.get("error");
  if (!v) return "unknown error";
  int n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Both tests are needed: from_chars accepts "2x" as 2 and merely stops at the x, so the end
  // pointer must also have reached the end of the value.
  if (ec != std::errc() || end != v->data() + v->size()) return *v;
  return Util::errtext(n);
}

std::string param(const Base& e, std::string_view name) { return e.get(name).value_or(""); }

// With path "a.json", error "syntax error" and content "{" this gives: JSON parse error in a.json:
// syntax error (in the text "{"). Path and content are optional, and their parts are left out when
// absent.
std::string json_message(const Base& e) {
  std::string out = "JSON parse error";
  if (auto path = e.get("path"); path && !path->empty()) {
    out += " in ";
    out += *path;
  }
  out += ": ";
  out += param(e, "error");
  if (auto content = e.get("content")) {
    out += " (in the text \"";
    std::string_view c(*content);
    // Control bytes of outside text shown to a user are escaped, so that a
    // failing answer cannot drive the terminal.
    out += Util::escape_controls(c.substr(0, kContentExcerpt));
    // A decode that keeps only the start of a huge text gives its size.
    const std::string size = e.get("content_size").value_or(std::to_string(c.size()));
    // The test is on the content kept, not on the full size. The in-place JSON decode keeps 256
    // bytes, which is above the 200 shown, so a 5000-byte text still comes through here and ends
    // in "of 5000 bytes)".
    if (c.size() > kContentExcerpt) {
      out += "...\" of ";
      out += size;
      out += " bytes)";
    } else {
      out += "\")";
    }
  }
  return out;
}

// A missing mode counts as "<", and a mode outside the three known ones is quoted as given.
std::string open_mode(const Base& e) {
  auto mode = e.get("mode");
  if (!mode || *mode == "<") return " for reading";
  if (*mode == ">") return " for writing";
  if (*mode == ">>") return " for appending";
  return " (mode " + *mode + ")";
}

// The fallback for types without a sentence of their own: type X with a=1 and b=2 gives "X: a=1,
// b=2", and without parameters just "X". The separator changes after the first pair.
std::string generic_message(const Base& e) {
  std::string out = e.type();
  std::string_view sep = ": ";
  for (const auto& [k, v] : e.params()) {
    out += sep;
    out += k;
    out += '=';
    out += v;
    sep = ", ";
  }
  return out;
}

std::string render(const Base& e) {
  // A raw message wins over the type's own sentence, even when it is empty: what counts is that it
  // was set.
  if (const auto& raw = Access::raw(e)) return *raw;
  const std::string& t = e.type();
  if (t == JSONParseError::kType) return json_message(e);
  if (t == IO::FileNotFound::kType) return "File not found: " + param(e, "path");
  if (t == IO::FileOpenError::kType) return "Cannot open " + param(e, "path") + open_mode(e) + ": " + error_text(e);
  if (t == IO::FileSeekError::kType)
    return "Cannot seek to position " + param(e, "position") + " (" + e.get("whence").value_or("SEEK_SET") + ") in " +
           param(e, "path") + ": " + error_text(e);
  if (t == IO::FileReadError::kType) return "Cannot read " + param(e, "path") + ": " + error_text(e);
  if (t == IO::TempCreateError::kType)
    return "Cannot create a temporary file " + param(e, "path") + ": " + error_text(e);
  if (t == IO::DirectoryCreateError::kType)
    return "Cannot create the directory " + param(e, "path") + ": " + error_text(e);
  return generic_message(e);
}

// Declared ahead because the two functions recurse into each other: an auxiliary's text is
// rendered with its own auxiliaries, so nested ones also appear, each on a line starting "(also)".
std::string exception_ptr_text(const std::exception_ptr& p);

std::string with_auxiliaries(const Base& e, std::string text) {
  for (const auto& p : Access::aux(e)) {
    text += "\n(also) ";
    text += exception_ptr_text(p);
  }
  return text;
}

// ---- the real operations ------------------------------------------------

template <class T>
std::unique_ptr<Base> make_if(std::string_view type, Params& params) {
  // The parameters are moved from only when the type matches, so after a miss they are still whole
  // for the next candidate.
  return type == T::kType ? std::make_unique<T>(Bare{}, std::move(params)) : nullptr;
}

std::unique_ptr<Base> real_new(std::string_view type, Params params) {
  std::unique_ptr<Base> e;
  // The chain stops at the first match. When every candidate gives null, the name is kept in a
  // Generic, so an unknown type still yields an exception and not a failure.
  if (!((e = make_if<IO::FileNotFound>(type, params)) || (e = make_if<IO::FileOpenError>(type, params)) ||
        (e = make_if<IO::FileSeekError>(type, params)) || (e = make_if<IO::FileReadError>(type, params)) ||
        (e = make_if<IO::TempCreateError>(type, params)) || (e = make_if<IO::DirectoryCreateError>(type, params)) ||
        (e = make_if<JSONParseError>(type, params))))
    e = std::make_unique<Generic>(std::string(type), std::move(params));
  // The Bare constructor is followed by this call, which gives the object its id and trace. It
  // goes through the entry point, so whatever is bound there is what runs.
  Exception::_init(*e);
  return e;
}

void real_init(Base& e) {
  State& s = state();
  // The pid is read for each exception, so a forked child, which inherits the counter, still forms
  // ids different from its parent's.
  Access::id(e) = std::to_string(::getpid()) + "." + std::to_string(++s.next_id);
  if (s.suppressors == 0) {
    // Collecting the trace may change errno, which the code reporting the failure may yet need.
    // With a suppressor alive the trace is left as it was.
    Util::ErrnoGuard keep;
    Access::trace(e) = Carp::safe_longmess("");
  }
}

std::unique_ptr<Base> real_create_(std::string_view type, Params params, std::optional<std::string> raw) {
  auto e = Exception::new_(type, std::move(params));
  // Absent and empty differ here: nullopt leaves the message to be rendered from type and
  // parameters, an empty string makes the message empty.
  if (raw) {
    Access::raw(*e) = std::move(raw);
    Access::forget_text(*e);
  }
  return e;
}

std::unique_ptr<Base> real_create(std::string_view type, Params params) {
  return Exception::create_(type, std::move(params), std::nullopt);
}

std::unique_ptr<Base> real_create_raw(std::string_view type, std::string message) {
  return Exception::create_(type, {}, std::move(message));
}

std::optional<std::string> real_get(const Base& e, std::string_view name) { return e.get(name); }

void real_set(Base& e, std::string_view name, std::string value) {
  Params& p = Access::params(e);
  bool found = false;
  for (auto& [k, v] : p)
    if (k == name) {
      // Copied, not moved, because the list may hold the name more than once and every such entry
      // is updated. The value is moved only when it is appended as a new entry.
      v = value;
      found = true;
    }
  if (!found) p.emplace_back(std::string(name), std::move(value));
  Access::forget_text(e);
}

std::string real_id(const Base& e) { return Access::id(e); }
void real_set_id(Base& e, std::string new_id) { Access::id(e) = std::move(new_id); }

std::string real_to_string_no_id(const Base& e) { return with_auxiliaries(e, render(e)); }

// Gives, for example, "(XID 4321.1) File not found: /x". Only the main exception shows its id;
// auxiliaries are rendered without theirs.
std::string real_to_string(const Base& e) {
  std::string out = "(XID ";
  out += Access::id(e);
  out += ") ";
  return with_auxiliaries(e, out + render(e));
}

// The trace follows the message with nothing added between them. Neither the id nor the
// auxiliaries are included.
std::string real_longmess(const Base& e) { return render(e) + Access::trace(e); }

// Exceptions from outside the family have no id, so for them this and the form without id both
// give what().
std::string real_get_string(const std::exception& e) {
  if (auto* b = dynamic_cast<const Base*>(&e)) return Exception::to_string(*b);
  return e.what();
}

std::string real_get_string_no_id(const std::exception& e) {
  if (auto* b = dynamic_cast<const Base*>(&e)) return Exception::to_string_no_id(*b);
  return e.what();
}

// Only English texts exist: the locale is chosen once and is always "en".
const char* locale() {
  State& s = state();
  if (!s.locale) s.locale = "en";
  return s.locale;
}

std::string real_to_locale_string(const Base& e) {
  if (LOCALIZE_STRINGS) locale();
  return Exception::to_string(e);
}

std::string real_to_locale_string_no_id(const Base& e) {
  if (LOCALIZE_STRINGS) locale();
  return Exception::to_string_no_id(e);
}

// Null makes the next localized rendering choose again.
void real_reset_locale() { state().locale = nullptr; }

void real_add_auxiliary_exception(Base& e, std::exception_ptr aux) {
  // Null pointers are dropped here because exception_ptr_text rethrows what it is given, and
  // rethrowing a null exception_ptr is undefined.
  if (aux) Access::aux(e).push_back(std::move(aux));
  Access::forget_text(e);
}

std::vector<std::exception_ptr> real_get_auxiliary_exceptions(const Base& e) { return Access::aux(e); }

StackTraceSuppressor real_get_stack_trace_suppressor() { return StackTraceSuppressor(); }

// An exception_ptr can only be inspected by rethrowing it. Both handlers turn the exception into
// text, so one of a foreign type does not escape and spoil the main message.
std::string exception_ptr_text(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return Exception::get_string_no_id(e);
  } catch (...) {
    return "unknown exception";
  }
}

// The plain and the "en" entry points share the same functions. These are only pointer
// assignments, so binding again changes nothing.
void bind() {
  Exception::create = &real_create;
  Exception::create_raw = &real_create_raw;
  Exception::create_ = &real_create_;
  Exception::new_ = &real_new;
  Exception::_init = &real_init;
  Exception::get = &real_get;
  Exception::set = &real_set;
  Exception::id = &real_id;
  Exception::set_id = &real_set_id;
  Exception::longmess = &real_longmess;
  Exception::get_string = &real_get_string;
  Exception::get_string_no_id = &real_get_string_no_id;
  Exception::to_string = &real_to_string;
  Exception::to_string_no_id = &real_to_string_no_id;
  Exception::to_en_string = &real_to_string;
  Exception::to_en_string_no_id = &real_to_string_no_id;
  Exception::to_locale_string = &real_to_locale_string;
  Exception::to_locale_string_no_id = &real_to_locale_string_no_id;
  Exception::_reset_locale = &real_reset_locale;
  Exception::add_auxiliary_exception = &real_add_auxiliary_exception;
  Exception::get_auxiliary_exceptions = &real_get_auxiliary_exceptions;
  Exception::get_stack_trace_suppressor = &real_get_stack_trace_suppressor;
}

}  // namespace

void load() {
  // Loading can happen in the middle of reporting a failed system call, so its errno must survive.
  Util::ErrnoGuard keep;
  state();
  bind();
}

std::string message(const Base& e) noexcept {
  try {
    return with_auxiliaries(e, render(e));
  } catch (...) {
    // Rendering allocates and may fail. An empty text is returned then, because an exception
    // leaving a noexcept function would end the process.
    return std::string();
  }
}

// Each enter needs exactly one leave: real_init takes a trace only at depth 0, so an unmatched
// enter would turn traces off for the rest of the run.
void _suppressor_enter() { ++state().suppressors; }
void _suppressor_leave() { --state().suppressors; }

}  // namespace CORE
}  // namespace Ostrel::Exception
