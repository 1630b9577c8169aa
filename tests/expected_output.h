// The program's narration, byte for byte, as it appears on standard output.
#pragma once

#include <string>

namespace test_support {

inline std::string expected_narration(const std::string &creation_result)
{
    return "Initializing the critical  section...\n"
           "InitializeCriticalSectionAndSpinCount() return value is " +
           creation_result +
           "\n"
           "Deleting the critical  section...\n";
}

} // namespace test_support
