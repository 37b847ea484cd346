#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace kadex {
namespace {

// The other argument vectors are run end to end against the real program.
TEST(RunCommandLine, AnEmptyArgumentVectorHasNoInput) { EXPECT_EQ(RunCommandLine({}), 1); }

}  // namespace
}  // namespace kadex
