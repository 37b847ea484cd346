// Start-up: the platform's argument vector to the program's UTF-16 arguments.
#include <cwchar>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/platform.h"
#include "text/messages.h"
#include "text/utf.h"

#ifdef _WIN32
// The start-up passes arguments holding * or ? through as written.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
  platform::InitializeProcess();
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i], argv[i] + std::wcslen(argv[i]));
  return kadex::RunCommandLine(arguments);
}
#else
int main(int argc, char** argv) {
  platform::InitializeProcess();
  std::vector<std::u16string> arguments(argc > 0 ? 1 : 0);  // the name is never looked at
  for (int i = 1; i < argc; ++i) {
    if (!text::Utf8ToUtf16(argv[i], &arguments.emplace_back())) {
      platform::UseUserLocale();
      platform::WriteMessage(messages::kInvalidUtf8Argument);
      return 1;
    }
  }
  return kadex::RunCommandLine(arguments);
}
#endif
