// How kadex reads paths, the same on every target.
#pragma once

#include <string>
#include <string_view>

namespace kadex {

// The longest extension the path rule gives, dot included; a longer one
// counts as none.
inline constexpr size_t kMaxExtensionLength = 255;

// The extension of `path`, dot included, or empty. A drive "X:" at the start
// is set aside; the last '\' or '/' after it ends the folder part. When the
// file name holds a dot, the extension runs from its last dot to the end (a
// name that starts with its only dot is all extension).
std::u16string_view ExtensionOf(std::u16string_view path);

// `path` cut before its last `separator`, or the whole path when it has none.
std::u16string_view FolderOf(std::u16string_view path, char16_t separator);

}  // namespace kadex
