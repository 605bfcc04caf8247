/*
 * Checks the exception library from its rebindable entry points down to the errors raised by file,
 * directory, temporary-file and JSON code. Exceptions are made from a type name and string
 * parameters; the name picks the class and the parameters fill the message. The tests follow that
 * path: binding on first use, choice of class, wording, then the state an exception carries, such
 * as its id, trace and auxiliary exceptions. The last test provokes real failures and catches each
 * one by its own class.
 */
#include "Ostrel/Exception.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "Ostrel/JSON.hpp"
#include "Ostrel/LoadFile.hpp"
#include "Ostrel/Rand.hpp"
#include "Ostrel/SafeDir/MK.hpp"
#include "tests/support/FixtureDir.hpp"

namespace EX = Ostrel::Exception;

namespace {
// The sample exception most tests share; error 2 is ENOENT, passed as text like every parameter.
std::unique_ptr<EX::Base> not_found() { return EX::create("IO::FileNotFound", {{"path", "/x"}, {"error", "2"}}); }
}  // namespace

// The first call of any entry point builds the core and rebinds all 22;
// the call itself is answered by the real operation.
TEST(ExceptionEntryPoints, AnyFirstCallRebindsAllAndAnswers) {
  // One exception serves all rows, so a row that changes it affects the later ones. It is made
  // before the loop, through whatever binding is then in place.
  auto e = not_found();
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"create", [] { EXPECT_EQ(not_found()->type(), "IO::FileNotFound"); }},
      {"create_raw", [] { EXPECT_STREQ(EX::create_raw("X", "raw text")->what(), "raw text"); }},
      {"create_", [] { EXPECT_EQ(EX::create_("X", {}, "r")->type(), "X"); }},
      {"new_", [] { EXPECT_NE(dynamic_cast<EX::JSONParseError*>(EX::new_("JSONParseError", {}).get()), nullptr); }},
      {"_init",
       [&] {
         EX::_init(*e);
         EXPECT_FALSE(EX::id(*e).empty());
       }},
      {"get", [&] { EXPECT_EQ(EX::get(*e, "path"), "/x"); }},
      {"set",
       [&] {
         EX::set(*e, "path", "/y");
         EXPECT_EQ(e->get("path"), "/y");
         // Put back because the rows below expect /x in their messages.
         EX::set(*e, "path", "/x");
       }},
      {"id", [&] { EXPECT_FALSE(EX::id(*e).empty()); }},
      {"set_id",
       [&] {
         // This id stays on the shared exception, which is why the later rows build their expected
         // text from EX::id(*e) rather than from a fixed value.
         EX::set_id(*e, "fixed");
         EXPECT_EQ(EX::id(*e), "fixed");
       }},
      {"longmess", [&] { EXPECT_EQ(EX::longmess(*e).rfind("File not found: /x", 0), 0u); }},
      {"get_string", [&] { EXPECT_NE(EX::get_string(*e).find("File not found: /x"), std::string::npos); }},
      {"get_string_no_id", [&] { EXPECT_EQ(EX::get_string_no_id(*e), "File not found: /x"); }},
      {"to_string", [&] { EXPECT_EQ(EX::to_string(*e), "(XID " + EX::id(*e) + ") File not found: /x"); }},
      {"to_string_no_id", [&] { EXPECT_EQ(EX::to_string_no_id(*e), "File not found: /x"); }},
      {"to_en_string", [&] { EXPECT_EQ(EX::to_en_string(*e), EX::to_string(*e)); }},
      {"to_en_string_no_id", [&] { EXPECT_EQ(EX::to_en_string_no_id(*e), "File not found: /x"); }},
      {"to_locale_string", [&] { EXPECT_EQ(EX::to_locale_string(*e), EX::to_string(*e)); }},
      {"to_locale_string_no_id", [&] { EXPECT_EQ(EX::to_locale_string_no_id(*e), "File not found: /x"); }},
      {"_reset_locale", [] { EX::_reset_locale(); }},
      {"add_auxiliary_exception", [] { EX::add_auxiliary_exception(*not_found(), nullptr); }},
      {"get_auxiliary_exceptions", [&] { EXPECT_TRUE(EX::get_auxiliary_exceptions(*e).empty()); }},
      {"get_stack_trace_suppressor", [] { auto s = EX::get_stack_trace_suppressor(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the loaders back, so that every row is a first call again and not just the first row.
    EX::_bind_loaders();
    // Two entry points are sampled before the call. Both must differ afterwards whichever one was
    // called, which shows that a call rebinds more than itself.
    const auto loader_create = EX::create;
    const auto loader_suppressor = EX::get_stack_trace_suppressor;
    // Building the core on the first call must not leak an errno to the caller, who may be about
    // to report one.
    errno = EXDEV;
    c.call();
    EXPECT_EQ(errno, EXDEV);
    EXPECT_NE(EX::create, loader_create);
    EXPECT_NE(EX::get_stack_trace_suppressor, loader_suppressor);
  }
}

TEST(Exception, CreateGivesTheClassOfTheType) {
  struct Case {
    const char* type;
    std::function<bool(const EX::Base&)> is;
  };
  // Each check is a dynamic_cast whose pointer turns into true or false. A type name without a
  // class of its own, such as Some::Other, gives a Generic that still reports the name it was
  // given.
  const Case cases[] = {
      {"IO::FileNotFound", [](const EX::Base& b) { return dynamic_cast<const EX::IO::FileNotFound*>(&b); }},
      {"IO::FileOpenError", [](const EX::Base& b) { return dynamic_cast<const EX::IO::FileOpenError*>(&b); }},
      {"IO::FileSeekError", [](const EX::Base& b) { return dynamic_cast<const EX::IO::FileSeekError*>(&b); }},
      {"IO::FileReadError", [](const EX::Base& b) { return dynamic_cast<const EX::IO::FileReadError*>(&b); }},
      {"IO::TempCreateError", [](const EX::Base& b) { return dynamic_cast<const EX::IO::TempCreateError*>(&b); }},
      {"IO::DirectoryCreateError",
       [](const EX::Base& b) { return dynamic_cast<const EX::IO::DirectoryCreateError*>(&b); }},
      {"JSONParseError", [](const EX::Base& b) { return dynamic_cast<const EX::JSONParseError*>(&b); }},
      {"Some::Other", [](const EX::Base& b) { return dynamic_cast<const EX::Generic*>(&b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    try {
      // Caught by reference to the base, so the object keeps its real class for the check below; a
      // catch by value would slice it.
      EX::raise(c.type, {{"path", "/p"}, {"error", "2"}});
    } catch (const EX::Base& e) {
      EXPECT_EQ(e.type(), c.type);
      EXPECT_TRUE(c.is(e));
    }
  }
  // A caller that tolerates one class lets the others pass.
  EXPECT_THROW(
      {
        try {
          // The inner handler names a sibling class, so the exception must pass it and reach the
          // outer check.
          EX::raise("IO::FileReadError", {{"path", "/p"}, {"error", "5"}});
        } catch (const EX::IO::TempCreateError&) {
          ADD_FAILURE() << "caught by the wrong class";
        }
      },
      EX::IO::FileReadError);
}

TEST(Exception, MessagesReadAsSentences) {
  // 1 + 1000 = 1001 bytes. The message shows the first 200, the brace and 199 x's, then an
  // ellipsis and the full size.
  const std::string long_content = "{" + std::string(1000, 'x');
  struct Case {
    const char* type;
    EX::Params params;
    std::string expected;
  };
  // A numeric error is turned into the system's text, 13 into "Permission denied", while anything
  // else is shown as given. Control bytes in JSON content are escaped, so the ESC byte appears as
  // \x1b and cannot act on a terminal. Without a path or content, that part of the sentence is
  // dropped, and an unknown type simply lists its parameters.
  const Case cases[] = {
      {"IO::FileNotFound", {{"path", "/a"}, {"error", "2"}}, "File not found: /a"},
      {"IO::FileOpenError",
       {{"path", "/a"}, {"error", "13"}, {"mode", "<"}},
       "Cannot open /a for reading: Permission denied"},
      {"IO::FileSeekError",
       {{"path", "/a"}, {"position", "-1"}, {"whence", "SEEK_SET"}, {"error", "22"}},
       "Cannot seek to position -1 (SEEK_SET) in /a: Invalid argument"},
      {"IO::FileReadError", {{"path", "/a"}, {"error", "21"}}, "Cannot read /a: Is a directory"},
      {"IO::TempCreateError", {{"path", "/t/x"}, {"error", "17"}}, "Cannot create a temporary file /t/x: File exists"},
      {"IO::DirectoryCreateError",
       {{"path", "/d"}, {"error", "not a number"}},
       "Cannot create the directory /d: not a number"},
      {"JSONParseError",
       {{"error", "syntax error"}, {"path", "answer"}, {"content", "{\x1b[2J"}},
       "JSON parse error in answer: syntax error (in the text \"{\\x1b[2J\")"},
      {"JSONParseError", {{"error", "syntax error"}}, "JSON parse error: syntax error"},
      {"JSONParseError",
       {{"error", "e"}, {"content", long_content}},
       "JSON parse error: e (in the text \"{" + std::string(199, 'x') + "...\" of 1001 bytes)"},
      {"Some::Other", {{"a", "1"}, {"b", "2"}}, "Some::Other: a=1, b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(EX::create(c.type, c.params)->what(), c.expected);
  }
}

TEST(Exception, StateAndTraces) {
  auto a = not_found(), b = not_found();
  // Two exceptions with the same type and parameters still get different ids.
  EXPECT_NE(EX::id(*a), EX::id(*b));
  EX::set(*a, "path", "/z");
  // The message follows the changed parameter, so it is not frozen at creation.
  EXPECT_STREQ(a->what(), "File not found: /z");
  // The long form adds return addresses after the message, written as offsets into the executable.
  EXPECT_NE(EX::longmess(*a).find("File not found: /z at exe+0x"), std::string::npos);
  {
    // While this object lives, new exceptions carry no trace and the long form is the bare
    // message. Its end of scope turns traces on again, as the check after the block shows.
    auto quiet = EX::get_stack_trace_suppressor();
    EXPECT_EQ(EX::longmess(*not_found()), "File not found: /x");
  }
  EXPECT_NE(EX::longmess(*not_found()), "File not found: /x");

  // An auxiliary exception is kept beside the main one and printed on a line of its own, marked
  // "(also)", without replacing the main message.
  EX::add_auxiliary_exception(*a, std::make_exception_ptr(std::runtime_error("cleanup failed")));
  EXPECT_EQ(EX::get_auxiliary_exceptions(*a).size(), 1u);
  EXPECT_EQ(EX::to_string_no_id(*a), "File not found: /z\n(also) cleanup failed");
  // An exception from outside the library is accepted too and gives just its own text, with no id.
  EXPECT_EQ(EX::get_string(std::runtime_error("plain")), "plain");

  // A copy (as thrown) keeps all of it.
  EX::IO::FileNotFound copy = dynamic_cast<const EX::IO::FileNotFound&>(*a);
  // The full string holds the id, the message and the auxiliary text, so one comparison covers all
  // three.
  EXPECT_EQ(EX::to_string(copy), EX::to_string(*a));
}

// True when f throws T (caught by its class) with T's type name and an id.
template <class T>
bool caught_by(const std::function<void()>& f) {
  // Anything of another class lands in the catch-all and, like a call that throws nothing, gives
  // false.
  try {
    f();
  } catch (const T& e) {
    // Comparing the type name as well catches an object of the right class that was labelled with
    // another type.
    return e.type() == T::kType && !EX::id(e).empty();
  } catch (...) {
  }
  return false;
}

// Every type the library raises, raised by the road that raises it, is
// caught by its own class and carries what create() would have given it.
TEST(ExceptionRaisedByTheLibrary, EachTypeIsCaughtByItsClass) {
  // Declared first because the rows capture it by reference and use its directory until the end of
  // the test.
  Ostrel::Test::FixtureDir fx;
  const std::string file = fx.write("file", "content");
  struct Case {
    const char* road;
    std::function<void()> raise;
    bool (*caught)(const std::function<void()>&);
  };
  // Each road fails at a different step. A path below a plain file gives ENOTDIR, not ENOENT, and
  // so an open error rather than "not found". A directory can be opened for reading and fails only
  // at the read. The negative offset opens the file but cannot seek.
  const Case cases[] = {
      {"load of a missing file", [&] { Ostrel::LoadFile::load(fx / "missing"); }, caught_by<EX::IO::FileNotFound>},
      {"load below a file", [&] { Ostrel::LoadFile::load(file + "/below"); }, caught_by<EX::IO::FileOpenError>},
      {"load from a negative offset", [&] { Ostrel::LoadFile::load(file, -1); }, caught_by<EX::IO::FileSeekError>},
      {"load of a directory", [&] { Ostrel::LoadFile::load(fx.path()); }, caught_by<EX::IO::FileReadError>},
      {"temporary name in a missing directory", [&] { Ostrel::Rand::get_tmp_file_by_name(fx / "missing/n"); },
       caught_by<EX::IO::TempCreateError>},
      {"directory below a file", [&] { Ostrel::SafeDir::MK::safemkdir_or_die(file + "/sub"); },
       caught_by<EX::IO::DirectoryCreateError>},
      {"JSON cut short",
       [] {
         // A lone brace opens an object that never ends, so the parser runs out of text.
         std::string text = "{";
         Ostrel::JSON::Load(text);
       },
       caught_by<EX::JSONParseError>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // The row's own instance of caught_by runs the road, so each failure is matched against
    // exactly one class.
    EXPECT_TRUE(c.caught(c.raise));
  }
}
