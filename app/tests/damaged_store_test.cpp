// CamWard on stores that are damaged or read-only: what the user sees names
// the file and says what to do.
#include <filesystem>
#include <fstream>
#include <string>

#include "FormScheduleRec.h"
#include "app_fixture.h"
#include "bde/aliases.h"
#include "win32/registry.h"

namespace camward_test {
namespace {

using DamagedStores = AppTest;

// A damaged registry store: the start-up's report names the store and the
// repair command (with the control that could not be made), not a class
// that is "not registered".
TEST_F(DamagedStores, RegistryStoreIsNamedWithItsRepair)
{
    win32::CloseRegistryStore();
    const fs::path store = win32::RegistryStorePath();
    const std::string saved = store.string() + ".saved";
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(store.string() + suffix))
            fs::copy_file(store.string() + suffix, saved + suffix, fs::copy_options::overwrite_existing);
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.string() + suffix);
    std::ofstream(store, std::ios::binary | std::ios::trunc) << garbage;

    Application->Title = "CamWard";
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);

    win32::CloseRegistryStore();
    fs::remove(store.string() + "-shm");
    for (const char* suffix : {"", "-wal"}) {
        fs::remove(store.string() + suffix);
        if (fs::exists(saved + suffix)) fs::rename(saved + suffix, store.string() + suffix);
    }
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& text = boxes[0].Text;
    EXPECT_NE(text.find("creating the control"), std::string::npos) << text;
    EXPECT_NE(text.find(store.string()), std::string::npos) << text;
    EXPECT_NE(text.find("damaged"), std::string::npos) << text;
    EXPECT_NE(text.find("camward-install --repair-registry"), std::string::npos) << text;
    EXPECT_EQ(text.find("not registered"), std::string::npos) << text;
}

// A read-only database: the schedule list is read, and saving a row shows
// a message that names the database file (not only its alias) and says
// what to do; the file stays as it was.
TEST_F(DamagedStores, ReadOnlyDatabaseIsNamedWhenAChangeIsRefused)
{
    MakeForms();
    const fs::path file = *bde::AliasPath("Surveillance");
    bde::CloseDatabases();
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    FormScheduleRec->LoadSchedule();
    FormScheduleRec->DateTimePickerRecordTime->SetTime(StrToTime("00:45:00"));
    FormScheduleRec->DateTimePickerDayChange(FormScheduleRec->DateTimePickerRecordTime);
    FormScheduleRec->EditHeadLabel->SetText("gate");
    // Clicked by the user, the exception reaches the default report, whose
    // text is the exception's message.
    std::string text;
    try {
        FormScheduleRec->ToolButtonSave->Click();
    } catch (const Exception& e) {
        text = e.Message;
    }
    bde::CloseDatabases();
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    if (text.empty() && !boxes.empty()) text = boxes[0].Text;
    ASSERT_FALSE(text.empty()) << "the refused change was not reported";
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find("read-only"), std::string::npos) << text;
    EXPECT_NE(text.find("writable"), std::string::npos) << text;
    TQuery rows(nullptr);
    rows.DatabaseName = "Surveillance";
    rows.SQL()->Add("Select * From Schedule");
    rows.Open();
    EXPECT_TRUE(rows.Eof()) << "the row was saved into a read-only file";
}

}  // namespace
}  // namespace camward_test
