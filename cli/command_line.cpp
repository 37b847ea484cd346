#include "cli/command_line.h"

#include "convert/conversion.h"
#include "platform/platform.h"
#include "plugins/plugin_host.h"
#include "text/messages.h"

namespace kadex {

void PrintUsage() {
  platform::WriteMessage(messages::Usage());
  platform::WriteMessage(messages::kUsageFloat);
  platform::WriteMessage(messages::kUsageStdout);

  DecoderModule module{};
  int32_t listed = 0;
  EnumeratePlugins(&module, [&](const std::u16string& name, platform::Library, const DecoderModule& found) {
    if (++listed == 1) platform::WriteMessage(messages::kListingHeader);
    // The extension text belongs to the library, which goes after this.
    platform::WriteMessage(messages::ListingLine(listed, name, FromPluginText(found.GetExtensions())));
    return Decision::kGoOn;
  });
  if (listed == 0) platform::WriteMessage(messages::kNoPluginsInstalled);
}

int RunCommandLine(const std::vector<std::u16string>& arguments) {
  platform::UseUserLocale();
  if (arguments.size() == 1 || arguments.size() > 4) {
    PrintUsage();
    return 1;
  }
  std::u16string input;
  std::u16string output;
  bool float_request = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    if (!argument.empty() && platform::IsOptionLead(argument[0])) {
      const char16_t letter = argument.size() < 2 ? 0 : argument[1];
      if (letter == 0) {
        output = u"-";
      } else if (letter == u'f' || letter == u'F') {
        float_request = true;
      } else if (letter == u'h' || letter == u'H') {
        PrintUsage();
        return 1;
      }
    } else if (input.empty()) {
      input = argument;
    } else if (output.empty()) {
      output = argument;
    }
  }
  if (input.empty()) return 1;
  if (output.empty()) output = input + u".wav";
  return ConvertToWav(input, output, float_request) ? 0 : 2;
}

}  // namespace kadex
