/*
 * Creates a directory of its own under the system's temporary folder and deletes the whole tree on
 * destruction. The other methods resolve names against that path.
 */
#include "unit/temp_folder.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>

namespace kadex::testing {

TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() /
            ("kadex-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    // False means the name is already taken, so the loop draws another; any other failure throws.
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure without throwing, which in a destructor would
  // end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::u16string TempFolder::Text(std::u16string_view name) const {
  // Joining an empty name would leave a trailing separator.
  return name.empty() ? path_.u16string() : (path_ / name).u16string();
}

void TempFolder::WriteFile(std::u16string_view name, std::string_view bytes) const {
  std::ofstream(path_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempFolder::ReadFile(std::u16string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TempFolder::Exists(std::u16string_view name) const { return std::filesystem::exists(path_ / name); }

}  // namespace kadex::testing
