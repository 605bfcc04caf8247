// The strict UTF-8 test for texts read from files. "Strict" is about form,
// not about the code point: every byte of 0x80 or above must belong to a
// complete sequence in its shortest form, but code points of the surrogate
// range and above U+10FFFF are accepted (the extended definition). Start
// bytes of five- and six-byte sequences (0xF8-0xFD) are accepted too, with
// the same shortest-form rule; 0xFE and 0xFF never start a sequence.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::UTF8::Strict {

// The text, unchanged, when it is well-formed; otherwise throws
// std::runtime_error("Malformed UTF-8 data: <hex of the whole text>").
std::string decode(std::string_view text);

// The test alone: true when well-formed.
bool is_valid(std::string_view text) noexcept;

// As decode, without the copy: throws when the text is not well-formed.
void _check(std::string_view text);

}  // namespace Ostrel::UTF8::Strict
