// The program's entry, after the platform's start-up has split the arguments.
#pragma once

#include <string>
#include <vector>

namespace kadex {

// Writes the usage text and the list of installed plugins to standard error.
void PrintUsage();

// Runs kadex on `arguments` (the first is the program's name, not looked at)
// and gives the exit status: 0 converted, 1 usage or no input, 2 failed.
int RunCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace kadex
