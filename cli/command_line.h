// The program's entry, after the platform's start-up has split the arguments.
#pragma once

#include <string>
#include <vector>

namespace kadex {

// What the arguments ask for.
struct Command {
  enum class Action {
    kUsage,    // print the usage and the plugin listing; exit status 1
    kNothing,  // no input among the arguments; exit status 1, nothing printed
    kConvert,  // convert `input` to `output`
  };
  Action action = Action::kNothing;
  std::u16string input;
  std::u16string output;  // "-" for standard output
  bool float_request = false;
};

// Reads `arguments` (the first is the program's name, not looked at).
Command ParseCommandLine(const std::vector<std::u16string>& arguments);

// Writes the usage text and the list of installed plugins to standard error.
void PrintUsage();

// Runs kadex on `arguments` and gives the exit status: 0 converted, 1 usage
// or no input, 2 failed.
int RunCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace kadex
