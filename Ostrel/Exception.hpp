// The exception family. Every structured failure of the library is an object
// of a class Ostrel::Exception::<type>, derived from Base, made by
// create(type, params). A caller that tolerates one kind of failure catches
// that class; everything else travels up to main's fatal-error rule, where
// what() is the text shown to the user.
//
// Identifier mapping: the entry points "__create" and "new" are spelled
// create_ and new_ (C++ reserves the first and forbids the second).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ostrel::Exception {

// Parameters as (name, value) pairs, in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

class Base : public std::exception {
 public:
  Base(std::string type, Params params);
  ~Base() override;

  const std::string& type() const noexcept { return type_; }
  const Params& params() const noexcept { return params_; }
  // The value of a parameter, or nothing when it was not given.
  std::optional<std::string> get(std::string_view name) const;

  // "<type>: name=value, name=value"; for the JSON error, the parser's text
  // comes first so that the user reads the reason before the details.
  const char* what() const noexcept override;

  // Throws *this as its most derived class.
  [[noreturn]] virtual void raise() const;

 protected:
  std::string type_;
  Params params_;
  mutable std::string text_;
};

// Gives every concrete class its raise() and its type name.
template <class Self>
class Kind : public Base {
 public:
  explicit Kind(Params params) : Base(std::string(Self::kType), std::move(params)) {}
  [[noreturn]] void raise() const override { throw static_cast<const Self&>(*this); }
};

namespace IO {
class FileNotFound final : public Kind<FileNotFound> {
 public:
  static constexpr std::string_view kType = "IO::FileNotFound";
  using Kind::Kind;
};
class FileOpenError final : public Kind<FileOpenError> {
 public:
  static constexpr std::string_view kType = "IO::FileOpenError";
  using Kind::Kind;
};
class FileSeekError final : public Kind<FileSeekError> {
 public:
  static constexpr std::string_view kType = "IO::FileSeekError";
  using Kind::Kind;
};
class FileReadError final : public Kind<FileReadError> {
 public:
  static constexpr std::string_view kType = "IO::FileReadError";
  using Kind::Kind;
};
// Raised when no unique temporary name could be created.
class TempCreateError final : public Kind<TempCreateError> {
 public:
  static constexpr std::string_view kType = "IO::TempCreateError";
  using Kind::Kind;
};
class DirectoryCreateError final : public Kind<DirectoryCreateError> {
 public:
  static constexpr std::string_view kType = "IO::DirectoryCreateError";
  using Kind::Kind;
};
}  // namespace IO

// Every failed JSON decode: parameters "error" (the parser's message),
// "path" (the source name, may be absent) and "content" (the failing text).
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

// The exception object for a type: an instance of the class of that type
// name (Generic for an unknown one).
std::unique_ptr<Base> create(std::string_view type, Params params);

// create(type, params)->raise().
[[noreturn]] void raise(std::string_view type, Params params);

}  // namespace Ostrel::Exception
