// Whether the machine root was made for tests.
#include <cstdlib>
#include <filesystem>

#include "win32/paths.h"

namespace win32 {

bool IsTestMachine()
{
    if (const char* env = std::getenv("CAMWARD_TEST_ROOT"); env != nullptr && *env != '\0') return true;
    std::error_code ec;
    return std::filesystem::exists(MachineRoot() / "test-machine", ec);
}

}  // namespace win32
