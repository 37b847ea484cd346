/*
 * Searches paths from the end and returns views into the caller's text, which must outlive them.
 */
#include "host/path_rules.h"

namespace kadex {

std::u16string_view ExtensionOf(std::u16string_view path) {
  // Any first unit passes for a drive letter, so ".:song" loses its dot here and has no extension.
  if (path.size() >= 2 && path[1] == u':') path.remove_prefix(2);
  const size_t slash = path.find_last_of(u"\\/");
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  const std::u16string_view extension = name.substr(dot);
  if (extension.size() > kMaxExtensionLength) return {};
  return extension;
}

std::u16string_view FolderOf(std::u16string_view path, char16_t separator) {
  const size_t last = path.rfind(separator);
  return last == std::u16string_view::npos ? path : path.substr(0, last);
}

}  // namespace kadex
