#include "cli/command_line.h"

#include "convert/conversion.h"
#include "platform/platform.h"
#include "host/plugin_host.h"
#include "text/messages.h"

namespace kadex {

void PrintUsage() {
  platform::WriteMessage(messages::Usage());
  platform::WriteMessage(messages::kUsageFloat);
  platform::WriteMessage(messages::kUsageStdout);

  // The walk calls into every plugin: a fault there ends the listing with
  // a report and status 2, not without a word.
  platform::ArmCleanup(messages::kPluginFault);
  DecoderModule module{};
  int32_t listed = 0;
  EnumeratePlugins(&module, [&](const std::u16string& name, platform::Library, const DecoderModule& found) {
    if (++listed == 1) platform::WriteMessage(messages::kListingHeader);
    // The extension text belongs to the library, which goes after this.
    platform::WriteMessage(messages::ListingLine(listed, name, FromPluginText(found.GetExtensions())));
    return Decision::kGoOn;
  });
  platform::DisarmCleanup();
  if (listed == 0) platform::WriteMessage(messages::kNoPluginsInstalled);
}

Command ParseCommandLine(const std::vector<std::u16string>& arguments) {
  Command command;
  if (arguments.size() == 1 || arguments.size() > 4) {
    command.action = Command::Action::kUsage;
    return command;
  }
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    if (!argument.empty() && platform::IsOptionLead(argument[0])) {
      // Only the second character counts: "-" alone, "-f", "-float", "-h"...
      const char16_t letter = argument.size() < 2 ? 0 : argument[1];
      if (letter == 0) {
        command.output.assign(1, u'-');
      } else if (letter == u'f' || letter == u'F') {
        command.float_request = true;
      } else if (letter == u'h' || letter == u'H') {
        command.action = Command::Action::kUsage;
        return command;
      }
    } else if (command.input.empty()) {
      command.input = argument;  // an empty argument fills no slot
    } else if (command.output.empty()) {
      command.output = argument;
    }
  }
  if (command.input.empty()) return command;
  if (command.output.empty()) command.output = command.input + u".wav";
  command.action = Command::Action::kConvert;
  return command;
}

int RunCommandLine(const std::vector<std::u16string>& arguments) {
  platform::UseUserLocale();
  const Command command = ParseCommandLine(arguments);
  switch (command.action) {
    case Command::Action::kUsage:
      PrintUsage();
      return 1;
    case Command::Action::kNothing:
      return 1;
    case Command::Action::kConvert:
      break;
  }
  return ConvertToWav(command.input, command.output, command.float_request) ? 0 : 2;
}

}  // namespace kadex
