// Test main for every GoogleTest binary of the suite: the process gets its own
// machine root in a fresh temporary folder, so no test reads or writes the
// user's real one, and removes it when the tests end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "camward-root-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) return 2;
    fs::path root = made;
    setenv("CAMWARD_ROOT", root.c_str(), 1);
    // Never the user's real home, autostart folder or settings.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    setenv("CAMWARD_TEST_ROOT", "1", 1);
    // Marks the root itself, so a program started from a test with another
    // environment still never reaches the real power-off or autostart.
    std::ofstream(root / "test-machine") << "made for tests\n";
    // Test discovery hands a test only the first entry of its environment
    // list, so the build folder and the headless Qt platform are set here
    // too (without overriding what the caller set).
    setenv("CAMWARD_BUILD_DIR", CAMWARD_BUILD_DIR_DEFAULT, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();

    if (std::getenv("CAMWARD_KEEP_ROOT") == nullptr) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return result;
}
