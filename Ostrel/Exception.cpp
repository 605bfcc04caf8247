#include "Ostrel/Exception.hpp"

namespace Ostrel::Exception {

Base::Base(std::string type, Params params) : type_(std::move(type)), params_(std::move(params)) {}
Base::~Base() = default;

std::optional<std::string> Base::get(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

const char* Base::what() const noexcept {
  try {
    if (text_.empty()) {
      text_ = type_;
      std::string_view sep = ": ";
      for (const auto& [k, v] : params_) {
        text_ += sep;
        text_ += k;
        text_ += '=';
        text_ += v;
        sep = ", ";
      }
    }
    return text_.c_str();
  } catch (...) {
    return "Ostrel::Exception (out of memory)";
  }
}

void Base::raise() const { throw *this; }

namespace {
template <class T>
std::unique_ptr<Base> make_if(std::string_view type, Params& params) {
  return type == T::kType ? std::make_unique<T>(std::move(params)) : nullptr;
}
}  // namespace

std::unique_ptr<Base> create(std::string_view type, Params params) {
  std::unique_ptr<Base> e;
  if ((e = make_if<IO::FileNotFound>(type, params)) || (e = make_if<IO::FileOpenError>(type, params)) ||
      (e = make_if<IO::FileSeekError>(type, params)) || (e = make_if<IO::FileReadError>(type, params)) ||
      (e = make_if<IO::TempCreateError>(type, params)) ||
      (e = make_if<IO::DirectoryCreateError>(type, params)) || (e = make_if<JSONParseError>(type, params)))
    return e;
  return std::make_unique<Generic>(std::string(type), std::move(params));
}

void raise(std::string_view type, Params params) {
  create(type, std::move(params))->raise();
  std::terminate();  // raise() always throws; this only tells the compiler
}

}  // namespace Ostrel::Exception
