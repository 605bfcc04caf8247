// The classes of the exception family and the lazy entry points.
//
// Each entry point is a function pointer initialised (at compile time, so no
// start-up order matters) to an instance of one loader template that knows
// which pointer it stands in for. The loader loads the core, which rebinds
// all 22 pointers, and then calls through the pointer it stands in for, now
// the real operation.
#include "Ostrel/Exception.hpp"

#include <utility>

#include "Ostrel/Exception/CORE.hpp"

namespace Ostrel::Exception {

Base::Base(std::string type, Params params) : type_(std::move(type)), params_(std::move(params)) {}
Base::~Base() = default;

std::optional<std::string> Base::get(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

const char* Base::what() const noexcept {
  if (text_.empty()) {
    try {
      text_ = CORE::message(*this);
    } catch (...) {
      return "Ostrel::Exception (out of memory)";
    }
  }
  return text_.c_str();
}

void Base::raise() const { throw *this; }

StackTraceSuppressor::StackTraceSuppressor() : active_(true) { CORE::_suppressor_enter(); }
StackTraceSuppressor::StackTraceSuppressor(StackTraceSuppressor&& other) noexcept
    : active_(std::exchange(other.active_, false)) {}
StackTraceSuppressor::~StackTraceSuppressor() {
  if (active_) CORE::_suppressor_leave();
}

namespace {

template <class Fn>
struct Loader;

template <class R, class... A>
struct Loader<R (*)(A...)> {
  template <R (**Slot)(A...)>
  static R call(A... args) {
    CORE::load();
    return (*Slot)(std::forward<A>(args)...);
  }
};

}  // namespace

#define OSTREL_LOADER(name) &Loader<decltype(name)>::call<&name>
#define OSTREL_ENTRY(name) decltype(name) name = OSTREL_LOADER(name)

OSTREL_ENTRY(create);
OSTREL_ENTRY(create_raw);
OSTREL_ENTRY(create_);
OSTREL_ENTRY(new_);
OSTREL_ENTRY(_init);
OSTREL_ENTRY(get);
OSTREL_ENTRY(set);
OSTREL_ENTRY(id);
OSTREL_ENTRY(set_id);
OSTREL_ENTRY(longmess);
OSTREL_ENTRY(get_string);
OSTREL_ENTRY(get_string_no_id);
OSTREL_ENTRY(to_string);
OSTREL_ENTRY(to_string_no_id);
OSTREL_ENTRY(to_en_string);
OSTREL_ENTRY(to_en_string_no_id);
OSTREL_ENTRY(to_locale_string);
OSTREL_ENTRY(to_locale_string_no_id);
OSTREL_ENTRY(_reset_locale);
OSTREL_ENTRY(add_auxiliary_exception);
OSTREL_ENTRY(get_auxiliary_exceptions);
OSTREL_ENTRY(get_stack_trace_suppressor);

void _bind_loaders() {
  create = OSTREL_LOADER(create);
  create_raw = OSTREL_LOADER(create_raw);
  create_ = OSTREL_LOADER(create_);
  new_ = OSTREL_LOADER(new_);
  _init = OSTREL_LOADER(_init);
  get = OSTREL_LOADER(get);
  set = OSTREL_LOADER(set);
  id = OSTREL_LOADER(id);
  set_id = OSTREL_LOADER(set_id);
  longmess = OSTREL_LOADER(longmess);
  get_string = OSTREL_LOADER(get_string);
  get_string_no_id = OSTREL_LOADER(get_string_no_id);
  to_string = OSTREL_LOADER(to_string);
  to_string_no_id = OSTREL_LOADER(to_string_no_id);
  to_en_string = OSTREL_LOADER(to_en_string);
  to_en_string_no_id = OSTREL_LOADER(to_en_string_no_id);
  to_locale_string = OSTREL_LOADER(to_locale_string);
  to_locale_string_no_id = OSTREL_LOADER(to_locale_string_no_id);
  _reset_locale = OSTREL_LOADER(_reset_locale);
  add_auxiliary_exception = OSTREL_LOADER(add_auxiliary_exception);
  get_auxiliary_exceptions = OSTREL_LOADER(get_auxiliary_exceptions);
  get_stack_trace_suppressor = OSTREL_LOADER(get_stack_trace_suppressor);
}

#undef OSTREL_ENTRY
#undef OSTREL_LOADER

void raise(std::string_view type, Params params) {
  create(type, std::move(params))->raise();
  std::terminate();  // raise() always throws; this only tells the compiler
}

}  // namespace Ostrel::Exception
