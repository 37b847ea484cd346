/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Decoding stops at the first
 * malformed sequence, while encoding accepts any input and replaces what has no UTF-8 form.
 * Encoding reads through NextCodePoint, which joins surrogate pairs and leaves the handling of
 * lone surrogates to its caller.
 */
#include "text/utf.h"

namespace text {

// On failure `out` keeps the text decoded before the bad sequence, so it is complete only when the
// result is true.
bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  // No UTF-8 sequence gives more UTF-16 units than it has bytes, so this is enough.
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out->push_back(lead);
      ++i;
      continue;
    }
    size_t length;
    char32_t cp;
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read; `i` is below the size, so the subtraction
    // cannot wrap.
    if (in.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // `min` is the smallest value that needs this length: C0 AF decodes to 0x2F, below 0x80, and
    // is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // U+1F3B5 leaves 0xF3B5, whose upper bits 0x3C and lower ten bits 0x3B5 give the pair D83C
      // DFB5.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return true;
}

// `*i` must be below in.size(), as the first unit is read unchecked.
char32_t NextCodePoint(std::u16string_view in, size_t* i) {
  const char16_t u = in[(*i)++];
  if (u >= 0xD800 && u <= 0xDBFF && *i < in.size() && in[*i] >= 0xDC00 && in[*i] <= 0xDFFF) {
    const char16_t low = in[(*i)++];
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00);
  }
  return u;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char32_t cp = NextCodePoint(in, &i);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace text
