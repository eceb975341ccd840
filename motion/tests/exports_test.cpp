// The built AlertRelay library shows its 14 dn_ functions and nothing of
// its insides.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "camward/command.h"
namespace {

std::string LibraryPath()
{
    const char* build = std::getenv("CAMWARD_BUILD_DIR");
    return std::string(build ? build : ".") + "/lib/AlertRelay.so";
}

TEST(AlertRelayLibrary, ExportsTheDnFunctionsOnly)
{
    void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const char* exports[] = {"dn_CaptureBmp2",      "dn_CaptureBmp",     "dn_Init",
                             "dn_OnConnected",      "dn_OnSample",       "dn_SetAreaApply",
                             "dn_SetAreaFile",      "dn_SetDetectRects", "dn_SetDetectState",
                             "dn_SetOnAlertCallBack", "dn_SetOnGetThresholdCallBack", "dn_SetOpitimizeMode",
                             "dn_SetThreshold",     "dn_UnInit"};
    for (const char* name : exports) EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Nothing else is defined for the outside: the BMP reader and the
    // engine's classes stay inside.
    std::set<std::string> defined;
    const std::string command = "nm -D --defined-only '" + LibraryPath() + "'";
    std::string listing;
    ASSERT_EQ(camward_testing::RunCommand(command, &listing), 0);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (type == "A") continue;  // the version node
        defined.insert(name);
    }
    EXPECT_EQ(defined, std::set<std::string>(std::begin(exports), std::end(exports)));

    // Through the loaded library: an engine comes and goes.
    using Init = void* (*)();
    using UnInit = unsigned char (*)(void*);
    auto init = reinterpret_cast<Init>(dlsym(library, "dn_Init"));
    auto uninit = reinterpret_cast<UnInit>(dlsym(library, "dn_UnInit"));
    void* engine = init();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(uninit(engine), 1);
    dlclose(library);
}

}  // namespace
