#include "win32/section.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

// Shared memory objects in /dev/shm whose name holds `part`.
std::vector<std::string> SharedObjects(const std::string& part)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        if (entry.path().filename().string().find(part) != std::string::npos)
            out.push_back(entry.path().filename().string());
    return out;
}

// The motion detector's frame section: what one process writes, a child
// process reads by name, and the other way round; it lives while any process
// holds it, and is gone - from /dev/shm too - once the last lets go.
TEST(NamedSection, WrittenByOneProcessReadByAnother)
{
    const char* name = "DETECTVIDEOBUF4096";
    const DWORD size = 100000;  // more than one 64 KB granule
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memset(view, 0xFF, size);
    std::memcpy(view, "frame", 5);
    EXPECT_EQ(SharedObjects(name).size(), 1u);

    win32_test::Child child({"section-echo", name, "8", "child"});
    EXPECT_EQ(child.ReadLine(), "6672616d65ffffff");  // "frame" then the 0xFF fill
    ASSERT_EQ(child.ReadLine(), "written");
    EXPECT_EQ(std::string(view, 5), "child");

    // This process lets go; the child still holds it, so it stays.
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(section));
    section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 5), "child");
    EXPECT_EQ(static_cast<unsigned char>(view[size - 1]), 0xFF) << "opened with the existing size";
    UnmapViewOfFile(view);
    CloseHandle(section);

    child.Send("close");
    EXPECT_EQ(child.ReadLine(), "closed");
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(SharedObjects(name).empty()) << "left behind in /dev/shm";
    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

// A holder that ends without closing lets go of the section as Windows
// would; one that is killed leaves it to the next creator, who gets a new,
// zeroed section, or to the set-up step's sweep. Either way nothing stays in
// /dev/shm.
TEST(NamedSection, EndedOrKilledHoldersLeaveNothingBehind)
{
    const char* name = "Ended Holder";
    {
        win32_test::Child holder({"section-create", name, "4096", "left"});
        ASSERT_EQ(holder.ReadLine(), "0");
        holder.Send("exit");
        EXPECT_EQ(holder.Wait(), 0);
    }
    EXPECT_TRUE(SharedObjects("Ended Holder").empty());
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name), nullptr);

    name = "Killed Holder";
    for (int round = 0; round < 2; ++round) {
        win32_test::Child holder({"section-create", name, "4096", "stale"});
        ASSERT_EQ(holder.ReadLine(), "0");
        HANDLE seen = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        ASSERT_NE(seen, nullptr) << "the holder's section is not visible";
        CloseHandle(seen);
        holder.Kill();
        holder.Wait();
        EXPECT_EQ(SharedObjects("Killed Holder").size(), 1u);
        if (round == 0) {
            EXPECT_EQ(win32::RemoveStaleSections(), 1);
            EXPECT_TRUE(SharedObjects("Killed Holder").empty());
        }
    }
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 5), std::string(5, '\0'));
    UnmapViewOfFile(view);
    CloseHandle(section);
    EXPECT_TRUE(SharedObjects("Killed Holder").empty());
}

// Two machine roots (two tests, two installations) never share a section
// of the same name: the other root makes its own, and this root's stays
// whole and reachable.
TEST(NamedSection, OtherRootsDoNotSeeIt)
{
    const char* name = "GetImgData";
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name);
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    std::memcpy(view, "mine", 4);
    std::filesystem::path otherRoot = win32::MachineRoot() / "other-root";
    std::filesystem::create_directories(otherRoot);
    std::string mine = std::getenv("CAMWARD_ROOT");
    setenv("CAMWARD_ROOT", otherRoot.c_str(), 1);
    win32_test::Child other({"section-create", name, "64", "other"});
    setenv("CAMWARD_ROOT", mine.c_str(), 1);
    EXPECT_EQ(other.ReadLine(), "0") << "the other root found this root's section";

    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    ASSERT_NE(again, nullptr) << "the other root's creation took this root's name";
    auto* seen = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(std::string(seen, 4), "mine");
    other.Send("exit");
    other.Wait();
    UnmapViewOfFile(seen);
    UnmapViewOfFile(view);
    CloseHandle(again);
    CloseHandle(section);
}

// In one process: a second create of the name is the same memory; a view
// outlives the handle; views must be 64 KB aligned and inside the section;
// an unnamed section is shared by its views; bad requests say why.
TEST(Section, ViewsNamesAndArguments)
{
    HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, "Local\\Frames");
    ASSERT_NE(a, nullptr);
    HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, "Global\\Frames");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0x10000, 0));
    auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    ASSERT_TRUE(va && vb);
    CloseHandle(a);
    CloseHandle(b);
    va[0] = 'q';  // the views keep the section alive
    EXPECT_EQ(vb[0x10000], 'q');

    HANDLE c = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, "Frames");
    EXPECT_EQ(MapViewOfFile(c, FILE_MAP_READ, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    EXPECT_EQ(MapViewOfFile(c, FILE_MAP_READ, 0, 0x10000, 0x10001), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(MapViewOfFile(c, FILE_MAP_READ, 0, 0x20000, 0), nullptr);
    CloseHandle(c);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    EXPECT_FALSE(UnmapViewOfFile(vb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));

    HANDLE unnamed = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(unnamed, nullptr);
    auto* u1 = static_cast<char*>(MapViewOfFile(unnamed, FILE_MAP_WRITE, 0, 0, 0));
    auto* u2 = static_cast<char*>(MapViewOfFile(unnamed, FILE_MAP_READ, 0, 0, 4096));
    u1[4095] = 7;
    EXPECT_EQ(u2[4095], 7);
    UnmapViewOfFile(u1);
    UnmapViewOfFile(u2);
    CloseHandle(unnamed);

    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Empty"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "a\\b"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, "Huge"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(MapViewOfFile(HandleFromId<HANDLE>(12345), FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
