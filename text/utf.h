// Conversions between UTF-8 and the program's UTF-16 text.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Strict decoding: false for anything that is not well-formed UTF-8
// (overlong forms, surrogates, values past U+10FFFF, cut sequences).
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// An unpaired surrogate comes out as U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

// The code point at `*i`, advancing `*i` past it; an unpaired surrogate is
// returned as itself.
char32_t NextCodePoint(std::u16string_view in, size_t* i);

}  // namespace text
