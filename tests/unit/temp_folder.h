// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kadex::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as program text.
  std::u16string Text(std::u16string_view name = {}) const;
  void WriteFile(std::u16string_view name, std::string_view bytes) const;
  std::string ReadFile(std::u16string_view name) const;
  bool Exists(std::u16string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kadex::testing
