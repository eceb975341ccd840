// The record log: new rows of recordings and pictures, the recent-files
// list, the log window's pages, opening a logged file (or marking it
// deleted) and clearing a page, on the real database.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QApplication>
#include <QTreeView>

#include "FormProperties.h"
#include "recordlog_fixture.h"

namespace camward_test {
namespace {

using RecordLogTest = LogTest;

// With five rows shown, a new picture takes the top of the recent list,
// pushes out the oldest shown row and keeps "More..."; each entry joins its
// page of the log window in arrival order; the row reaches the table whole,
// quotes and all (bound, never pasted into the statement).
TEST_F(RecordLogTest, NewEntriesTopTheRecentListAndJoinTheirPage)
{
    Start();
    FormMain->FileRows = 5;
    TRecordLogEntry first = Entry("O'Hara \"yard\"_Camera1.avi", 3, "2024-05-01 10:00:00");
    first.Description = "O'Hara \"yard\"";
    FormMain->AddLogEntry(first);
    for (int i = 1; i < 5; ++i)
        FormMain->AddLogEntry(Entry("Camera1_" + std::to_string(i) + ".avi", 3, "2024-05-01 10:0" + std::to_string(i) + ":00"));
    EXPECT_EQ(Rows(FormMain->ListViewFiles), (std::vector<std::string>{"Camera1_4.avi 3", "Camera1_3.avi 3", "Camera1_2.avi 3",
                                                                       "Camera1_1.avi 3", "O'Hara \"yard\"_Camera1.avi 3"}));
    EXPECT_TRUE(FormMain->PanelMoreFile->Visible());

    TRecordLogEntry picture = Entry("Camera2_still.bmp", 1, "2024-05-01 10:30:00");
    picture.BeginDateTime = "2024-05-01 10:29:59";
    FormMain->AddLogEntry(picture);
    EXPECT_EQ(Rows(FormMain->ListViewFiles), (std::vector<std::string>{"Camera2_still.bmp 1", "Camera1_4.avi 3", "Camera1_3.avi 3",
                                                                       "Camera1_2.avi 3", "Camera1_1.avi 3"}));
    EXPECT_EQ(SubItems(FormMain->ListViewFiles->Items()->Item(0)),
              (std::vector<std::string>{"C:\\Rec", "Default", "2024-05-01 10:30:00"}));
    EXPECT_TRUE(FormMain->PanelMoreFile->Visible());

    EXPECT_EQ(Rows(RecordLog->ListViewRec),
              (std::vector<std::string>{"O'Hara \"yard\"_Camera1.avi 3", "Camera1_1.avi 3", "Camera1_2.avi 3", "Camera1_3.avi 3",
                                        "Camera1_4.avi 3"}));
    ASSERT_EQ(Rows(RecordLog->ListViewBmp), (std::vector<std::string>{"Camera2_still.bmp 1"}));
    EXPECT_EQ(SubItems(RecordLog->ListViewBmp->Items()->Item(0)),
              (std::vector<std::string>{"C:\\Rec", "Default", "2024-05-01 10:30:00", "2024-05-01 10:29:59"}));

    EXPECT_EQ(Shell("select FileName, Description, FilePath, FinishDateTime, BeginDateTime, State, Type, ResolutionIndex "
                    "from RecordLog where Type = 1 or FileName like 'O''Hara%' order by rowid;"),
              "O'Hara \"yard\"_Camera1.avi|O'Hara \"yard\"|C:\\Rec|2024-05-01 10:00:00|2024-05-01 10:00:00|3|3|2\n"
              "Camera2_still.bmp|Default|C:\\Rec|2024-05-01 10:30:00|2024-05-01 10:29:59|1|1|2\n");

    // The window reads the same rows back from the table.
    RecordLog->LoadLog();
    FormMain->LoadRecentFiles();
    EXPECT_EQ(Rows(RecordLog->ListViewRec).size(), 5u);
    EXPECT_EQ(Rows(FormMain->ListViewFiles).front(), "Camera2_still.bmp 1");
}

// An empty table gives empty lists and no "More..."; the log window takes
// rows in table order, recordings and pictures apart, and leaves out rows
// of any other type.
TEST_F(RecordLogTest, LoadLogKeepsTableOrderAndSkipsOtherTypes)
{
    Start();
    EXPECT_EQ(FormMain->ListViewFiles->Items()->Count(), 0);
    EXPECT_FALSE(FormMain->PanelMoreFile->Visible());
    EXPECT_EQ(RecordLog->ListViewRec->Items()->Count(), 0);
    EXPECT_EQ(RecordLog->ListViewBmp->Items()->Count(), 0);
    EXPECT_TRUE(RecordLog->PageControlLog->ActivePage() == RecordLog->TabCapture);

    InsertRow("late.avi", "C:\\Rec", "2024-05-01 12:00:00", 3, 3);
    InsertRow("still.bmp", "C:\\Rec", "2024-05-01 11:00:00", 0, 1);
    InsertRow("odd.wav", "C:\\Rec", "2024-05-01 11:30:00", 5, 5);
    InsertRow("early.avi", "C:\\Rec", "2024-05-01 09:00:00", 2, 3);
    RecordLog->LoadLog();
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"late.avi 3", "early.avi 2"}));
    EXPECT_EQ(Rows(RecordLog->ListViewBmp), (std::vector<std::string>{"still.bmp 0"}));
    FormMain->LoadRecentFiles();
    EXPECT_EQ(Rows(FormMain->ListViewFiles),
              (std::vector<std::string>{"late.avi 3", "odd.wav 5", "still.bmp 0", "early.avi 2"}));
    EXPECT_FALSE(FormMain->PanelMoreFile->Visible());
}

// A double click opens a file that exists with the shell; a file gone
// from the disk is greyed in both lists and its row goes from present to
// deleted once; a greyed row does nothing.
TEST_F(RecordLogTest, OpeningMissingFilesMarksThemDeletedOnce)
{
    Start();
    FormMain->AddLogEntry(Entry("there.avi", 3, "2024-05-01 10:00:00"));
    FormMain->AddLogEntry(Entry("gone.avi", 3, "2024-05-01 10:01:00", false));
    FormMain->AddLogEntry(Entry("gone.bmp", 1, "2024-05-01 10:02:00", false));
    win32::ClearRecordedCalls();
    auto select = [](TListView* list, const std::string& caption) {
        list->SetSelected(list->FindCaption(0, caption, false, true, false));
    };

    select(FormMain->ListViewFiles, "there.avi");
    FormMain->ListViewFiles->OnDblClick(FormMain->ListViewFiles);
    EXPECT_EQ(ShellOpens(), (std::vector<std::string>{"open C:\\Rec\\there.avi"}));

    select(FormMain->ListViewFiles, "gone.avi");
    FormMain->ListViewFiles->OnDblClick(FormMain->ListViewFiles);
    select(FormMain->ListViewFiles, "gone.avi");
    FormMain->ListViewFiles->OnDblClick(FormMain->ListViewFiles);  // greyed now: nothing
    EXPECT_EQ(ShellOpens().size(), 1u);
    EXPECT_EQ(Rows(FormMain->ListViewFiles), (std::vector<std::string>{"gone.bmp 1", "gone.avi 2", "there.avi 3"}));
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"there.avi 3", "gone.avi 2"}));

    // From the log window's page, mirrored in the recent list.
    select(RecordLog->ListViewBmp, "GONE.BMP");
    RecordLog->ListViewBmp->OnDblClick(RecordLog->ListViewBmp);
    EXPECT_EQ(Rows(RecordLog->ListViewBmp), (std::vector<std::string>{"gone.bmp 0"}));
    EXPECT_EQ(Rows(FormMain->ListViewFiles).front(), "gone.bmp 0");
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "there.avi|3\ngone.avi|2\ngone.bmp|0\n");
    EXPECT_EQ(ShellOpens().size(), 1u);

    // No row selected: nothing.
    RecordLog->ListViewRec->SetSelected(nullptr);
    FormMain->OpenLogFile(RecordLog->ListViewRec);
    EXPECT_EQ(ShellOpens().size(), 1u);
}

// Opening for real: a file the desktop cannot open (its opener fails, or
// there is none) is reported to the user, from the recent list, the log
// window and the help button alike; a file it opens is not.
TEST_F(RecordLogTest, FilesTheShellCannotOpenAreReported)
{
    Start();
    FormMain->AddLogEntry(Entry("there.avi", 3, "2024-05-01 10:00:00"));
    FormMain->AddLogEntry(Entry("there.bmp", 1, "2024-05-01 10:01:00"));
    fs::create_directories(exeDir_ / "Help");
    std::ofstream(exeDir_ / "Help" / "Index.htm") << "<html></html>";
    const fs::path opened = win32::MachineRoot() / "opened.log";
    auto opener = [&](const char* folder, int status) {
        const fs::path dir = win32::MachineRoot() / folder;
        fs::create_directories(dir);
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\nexit " << status << "\n";
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
        return dir.string();
    };
    const std::string fails = opener("fails", 3), opens = opener("opens", 0);
    const std::string path = std::getenv("PATH");
    win32::SetShellMode(win32::ShellMode::Run);
    const std::string recording = (win32::DriveFolder('c') / "Rec" / "there.avi").string();
    const std::string picture = (win32::DriveFolder('c') / "Rec" / "there.bmp").string();
    const std::string help = (exeDir_ / "Help" / "Index.htm").string();
    const struct {
        std::string folder;
        std::function<void()> open;
        std::string opened;
        std::string box;  // empty: none
    } cases[] = {
        {fails, [] { FormMain->ListViewFiles->SetSelected(FormMain->ListViewFiles->FindCaption(0, "there.avi", false, true, false));
                     FormMain->ListViewFiles->OnDblClick(FormMain->ListViewFiles); },
         recording, "Cannot open C:\\Rec\\there.avi: no program on this computer opens it."},
        {fails, [] { RecordLog->ListViewBmp->SetSelected(RecordLog->ListViewBmp->Items()->Item(0));
                     RecordLog->ListViewBmp->OnDblClick(RecordLog->ListViewBmp); },
         picture, "Cannot open C:\\Rec\\there.bmp: no program on this computer opens it."},
        {fails, [] { FormMain->SpeedButtonHelp->Click(); }, help,
         "Cannot open " + ExeDir + "Help\\Index.htm: no program on this computer opens it."},
        {(win32::MachineRoot() / "no-opener").string(), [] { FormMain->SpeedButtonHelp->Click(); }, "",
         "Cannot open " + ExeDir + "Help\\Index.htm: no program on this computer opens it."},
        {opens, [] { FormMain->ListViewFiles->SetSelected(FormMain->ListViewFiles->FindCaption(0, "there.avi", false, true, false));
                     FormMain->ListViewFiles->OnDblClick(FormMain->ListViewFiles); },
         recording, ""},
        {opens, [] { FormMain->SpeedButtonHelp->Click(); }, help, ""},
    };
    for (const auto& c : cases) {
        boxes.clear();
        fs::remove(opened);
        setenv("PATH", c.folder.c_str(), 1);
        c.open();
        setenv("PATH", path.c_str(), 1);
        std::ifstream log(opened);
        std::string line;
        std::getline(log, line);
        EXPECT_EQ(line, c.opened) << c.box;
        ASSERT_EQ(boxes.size(), c.box.empty() ? 0u : 1u) << c.opened;
        if (!c.box.empty()) {
            EXPECT_EQ(boxes[0].Text, c.box);
        }
    }
    win32::SetShellMode(win32::ShellMode::Record);
    // The row of a file that could not be opened stays as it was.
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "there.avi|3\nthere.bmp|1\n");
}

// The desktop's opener can take longer than the shell waits to find that
// nothing opens a file (a busy machine, a desktop with many programs): the
// double click then returns as if the file opened, and the opener's failure
// comes later. It is still shown on the window, naming the file it was for,
// from the recent list, the log window and the help button alike; a slow
// opener that opens the file shows nothing.
TEST_F(RecordLogTest, AnOpenerFailingLateIsStillReported)
{
    Start();
    FormMain->AddLogEntry(Entry("there.avi", 3, "2024-05-01 10:00:00"));
    FormMain->AddLogEntry(Entry("there.bmp", 1, "2024-05-01 10:01:00"));
    fs::create_directories(exeDir_ / "Help");
    std::ofstream(exeDir_ / "Help" / "Index.htm") << "<html></html>";
    const fs::path ends = win32::MachineRoot() / "opener-ends.log";
    // An opener that answers only once the test opens and closes its FIFO,
    // then notes its end and ends with `status`.
    auto slowOpener = [&](const char* name, int status) {
        const fs::path dir = win32::MachineRoot() / name;
        const fs::path hold = win32::MachineRoot() / (std::string(name) + ".fifo");
        fs::create_directories(dir);
        fs::remove(hold);
        mkfifo(hold.c_str(), 0600);
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\ncat '" << hold.string() << "' > /dev/null\necho " << name
                                        << " >> '" << ends.string() << "'\nexit " << status << "\n";
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
        return std::pair{dir.string(), hold};
    };
    const std::string path = std::getenv("PATH");
    win32::SetShellMode(win32::ShellMode::Run);
    auto selectAndOpen = [](TListView* list, const char* caption) {
        list->SetSelected(list->FindCaption(0, caption, false, true, false));
        list->OnDblClick(list);
    };
    const struct {
        const char* opener;
        int status;
        std::function<void()> open;
        std::string box;  // empty: none
    } cases[] = {
        {"recent-fails", 3, [&] { selectAndOpen(FormMain->ListViewFiles, "there.avi"); },
         "Cannot open C:\\Rec\\there.avi: no program on this computer opens it."},
        {"log-fails", 3, [&] { selectAndOpen(RecordLog->ListViewBmp, "there.bmp"); },
         "Cannot open C:\\Rec\\there.bmp: no program on this computer opens it."},
        {"help-fails", 3, [] { FormMain->SpeedButtonHelp->Click(); },
         "Cannot open " + ExeDir + "Help\\Index.htm: no program on this computer opens it."},
        {"recent-opens", 0, [&] { selectAndOpen(FormMain->ListViewFiles, "there.avi"); }, ""},
    };
    // The clock is moved from another thread while this one waits in the
    // shell: no timer of the windows may fire there.
    for (TTimer* t : {FormMain->TimerAuto, FormMain->TimerSwitch, FormProperties->TimerShutDown}) t->SetEnabled(false);
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opener);
        const auto [folder, hold] = slowOpener(c.opener, c.status);
        boxes.clear();
        setenv("PATH", (folder + ":" + path).c_str(), 1);
        // The shell's wait runs out on the clock while the opener has not
        // answered.
        std::atomic<bool> opened{false};
        std::thread waitRunsOut([&] {
            while (!opened && !clock_.Waiting(self)) std::this_thread::yield();
            if (!opened) clock_.Advance(2000);
        });
        c.open();
        opened = true;
        waitRunsOut.join();
        setenv("PATH", path.c_str(), 1);
        EXPECT_TRUE(boxes.empty()) << "the opener had not answered yet";

        std::ofstream(hold).close();
        // The opener is a real process: its end is waited for (30 s at most).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto ended = [&] {
            std::ifstream in(ends);
            for (std::string line; std::getline(in, line);)
                if (line == c.opener) return true;
            return false;
        };
        while ((c.box.empty() ? !ended() : boxes.empty()) && std::chrono::steady_clock::now() < deadline) {
            Application->ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Application->ProcessMessages();
        ASSERT_EQ(boxes.size(), c.box.empty() ? 0u : 1u);
        if (!c.box.empty()) {
            EXPECT_EQ(boxes[0].Text, c.box);
            EXPECT_EQ(boxes[0].Caption, TextAttention);
        }
    }
    win32::SetShellMode(win32::ShellMode::Record);
    EXPECT_EQ(Shell("select FileName, State from RecordLog order by rowid;"), "there.avi|3\nthere.bmp|1\n");
}

// Names repeat across folders (the storage folder changed) and a name can
// be logged again: marking a file deleted touches only the rows of that
// file in that folder that still call it present; a row already deleted
// never drops below its deleted state, a namesake elsewhere keeps its own.
TEST_F(RecordLogTest, MarkingDeletedByNameKeepsNamesakesApart)
{
    InsertRow("Camera1.avi", "C:\\Rec", "2024-05-01 09:00:00", 2, 3);    // deleted long ago
    InsertRow("Camera1.avi", "C:\\Other", "2024-05-01 09:30:00", 3, 3);  // another file, still there
    InsertRow("Camera1.avi", "C:\\Rec", "2024-05-01 10:00:00", 3, 3);    // logged again, now gone
    std::ofstream(Folder("Other") / "Camera1.avi") << "x";
    Start();
    TListView* rec = RecordLog->ListViewRec;
    rec->SetSelected(rec->Items()->Item(2));
    FormMain->OpenLogFile(rec);
    EXPECT_EQ(Shell("select FilePath, State from RecordLog order by rowid;"), "C:\\Rec|2\nC:\\Other|3\nC:\\Rec|2\n");
    EXPECT_EQ(Rows(rec), (std::vector<std::string>{"Camera1.avi 2", "Camera1.avi 3", "Camera1.avi 2"}));
    // The recent list greys the row of that folder, not its namesake.
    std::vector<std::string> recent;
    for (int i = 0; i < FormMain->ListViewFiles->Items()->Count(); ++i) {
        TListItem* item = FormMain->ListViewFiles->Items()->Item(i);
        recent.push_back(SubItemText(item, 0) + " " + std::to_string(item->ImageIndex()));
    }
    EXPECT_EQ(recent, (std::vector<std::string>{"C:\\Rec 2", "C:\\Other 3", "C:\\Rec 2"}));
}

// Clearing asks first, with the text of the page shown; "No" changes
// nothing; "Yes" on "Capture files" deletes only the pictures' files and
// rows (a missing file is no error), and the recent list then shows only
// recordings. A file that cannot be deleted is named on the warning line.
TEST_F(RecordLogTest, ClearingAPageDeletesOnlyItsFilesAndRows)
{
    Start();
    FormProperties->ComboBoxRecDir->SetText("C:\\Rec");  // the files' storage folder
    FormMain->AddLogEntry(Entry("a.avi", 3, "2024-05-01 10:00:00"));
    FormMain->AddLogEntry(Entry("a.bmp", 1, "2024-05-01 10:01:00"));
    FormMain->AddLogEntry(Entry("b.bmp", 1, "2024-05-01 10:02:00", false));
    FormMain->AddLogEntry(Entry("c.bmp", 1, "2024-05-01 10:03:00"));
    int answer = IDNO;
    vcl::SetMessageBoxAnswerer([&](const TMessageBoxRequest& r) {
        boxes.push_back(r);
        return answer;
    });

    RecordLog->BtnClear2->Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "After clearing this list,all of your capture files will be deleted, are you sure to clear? ");
    EXPECT_EQ(boxes[0].Caption, "Attention");
    EXPECT_EQ(boxes[0].Flags, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(RecordLog->ListViewBmp->Items()->Count(), 3);
    EXPECT_TRUE(OnDisk("Rec", "a.bmp"));

    RecordLog->PageControlLog->SetActivePage(RecordLog->TabRecord);
    RecordLog->BtnClear->Click();
    EXPECT_EQ(boxes.back().Text, "After clearing this list,all of your record files will be deleted, are you sure to clear? ");
    EXPECT_EQ(RecordLog->ListViewRec->Items()->Count(), 1);

    RecordLog->PageControlLog->SetActivePage(RecordLog->TabCapture);
    answer = IDYES;
    win32::SetFileFault([](std::string_view op, std::string_view path) -> DWORD {
        return op == "DeleteFile" && path.find("c.bmp") != std::string_view::npos ? ERROR_SHARING_VIOLATION : 0;
    });
    win32::ClearRecordedCalls();
    RecordLog->BtnClear2->Click();
    EXPECT_EQ(RecordLog->ListViewBmp->Items()->Count(), 0);
    EXPECT_FALSE(OnDisk("Rec", "a.bmp"));
    EXPECT_TRUE(OnDisk("Rec", "c.bmp"));
    EXPECT_TRUE(OnDisk("Rec", "a.avi"));
    EXPECT_EQ(Shell("select FileName from RecordLog order by rowid;"), "a.avi\n");
    EXPECT_EQ(Rows(FormMain->ListViewFiles), (std::vector<std::string>{"a.avi 3"}));
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"a.avi 3"}));
    EXPECT_TRUE(FormMain->LabelWarning->Visible());
    EXPECT_EQ(FormMain->LabelWarning->Caption(), "Cannot delete the file C:\\Rec\\c.bmp");
    EXPECT_EQ(Sounds(), (std::vector<std::string>{"SystemHand 0x12000"}));
}

// A recent list too short for a single row shows none: adding an entry
// ends (no endless trimming of an empty list) and still logs the file.
TEST_F(RecordLogTest, RecentListWithNoRoomStaysEmpty)
{
    Start();
    for (int rows : {0, -1}) {
        FormMain->FileRows = rows;
        FormMain->AddLogEntry(Entry("x" + std::to_string(-rows) + ".avi", 3, "2024-05-01 10:00:00"));
        EXPECT_EQ(FormMain->ListViewFiles->Items()->Count(), 0);
    }
    EXPECT_EQ(Rows(RecordLog->ListViewRec), (std::vector<std::string>{"x0.avi 3", "x1.avi 3"}));
    EXPECT_EQ(Shell("select count(*) from RecordLog;"), "2\n");
}

// The log window's pages show what their lists hold, row by row, for rows
// on screen and rows scrolled to: each row's name and folder, and the
// picture of its state (a film in colour for a recording present, greyed
// once it is gone); a row changed after the fill shows its change.
TEST_F(RecordLogTest, LogPagesShowEachRowAsTheirListsHoldIt)
{
    Start();
    // Recordings present and gone by turns, a picture among them.
    constexpr int kRecordings = 300;
    for (int i = 0; i < kRecordings; ++i) {
        char name[32], finish[32];
        std::snprintf(name, sizeof name, "Camera1_%03d.avi", i);
        std::snprintf(finish, sizeof finish, "2024-05-01 %02d:%02d:00", i / 60, i % 60);
        InsertRow(name, "C:\\Rec" + std::to_string(i % 3), finish, i % 2 == 0 ? 3 : 2, 3);
        if (i == kRecordings / 2) InsertRow("still.bmp", "C:\\Pic", finish, 1, 1);
    }
    RecordLog->LoadLog();
    RecordLog->PageControlLog->SetActivePage(RecordLog->TabRecord);
    RecordLog->Show();
    QApplication::processEvents();
    TListView* list = RecordLog->ListViewRec;
    ASSERT_EQ(list->Items()->Count(), kRecordings);
    auto* view = static_cast<QTreeView*>(list->Widget());
    const QAbstractItemModel* model = view->model();
    ASSERT_EQ(model->rowCount(), kRecordings);
    ASSERT_EQ(model->columnCount(), 2);
    // The film's red middle shows only on a recording still present.
    auto painted = [&](int row) {
        const QImage image = view->viewport()->grab(view->visualRect(model->index(row, 0))).toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(200, 60, 50)) return true;
        return false;
    };
    auto iconColour = [&](int row) {
        return model->index(row, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage().pixelColor(8, 8);
    };
    const int lastShown = view->indexAt(QPoint(1, view->viewport()->height() - 1)).row();
    ASSERT_GT(lastShown, 0);
    ASSERT_LT(lastShown, kRecordings - 1);  // the page shows only its first rows
    struct Case {
        int row;
        bool scrolled;  // off screen until scrolled to
    };
    const Case cases[] = {{0, false}, {1, false}, {lastShown, false}, {kRecordings / 2 + 1, true}, {kRecordings - 2, true},
                          {kRecordings - 1, true}};
    for (const Case& c : cases) {
        const bool onScreen = view->viewport()->rect().intersects(view->visualRect(model->index(c.row, 0)));
        EXPECT_EQ(onScreen, !c.scrolled) << c.row;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        TListItem* item = list->Items()->Item(c.row);
        char name[32];
        std::snprintf(name, sizeof name, "Camera1_%03d.avi", c.row);
        ASSERT_EQ(item->Caption(), name);
        EXPECT_EQ(item->ImageIndex(), c.row % 2 == 0 ? 3 : 2);
        EXPECT_EQ(model->index(c.row, 0).data().toString().toStdString(), name);
        EXPECT_EQ(model->index(c.row, 1).data().toString().toStdString(), "C:\\Rec" + std::to_string(c.row % 3));
        EXPECT_EQ(iconColour(c.row), RecordLog->ImageListSateType->Image(item->ImageIndex()).pixelColor(8, 8));
        view->scrollTo(model->index(c.row, 0));
        QApplication::processEvents();
        EXPECT_EQ(view->indexAt(view->visualRect(model->index(c.row, 0)).center()).row(), c.row);
        EXPECT_EQ(painted(c.row), c.row % 2 == 0);
    }
    // The picture page holds its one row.
    ASSERT_EQ(RecordLog->ListViewBmp->Widget() != nullptr, true);
    const QAbstractItemModel* pictures = static_cast<QTreeView*>(RecordLog->ListViewBmp->Widget())->model();
    ASSERT_EQ(pictures->rowCount(), 1);
    EXPECT_EQ(pictures->index(0, 0).data().toString().toStdString(), "still.bmp");
    EXPECT_EQ(pictures->index(0, 1).data().toString().toStdString(), "C:\\Pic");

    // A recording found gone greys on screen, and a new entry joins the end.
    const int last = kRecordings - 1;
    FormMain->MarkLogFileDeleted(list, list->Items()->Item(last - 1));
    QApplication::processEvents();
    EXPECT_EQ(iconColour(last - 1), RecordLog->ImageListSateType->Image(2).pixelColor(8, 8));
    EXPECT_FALSE(painted(last - 1));
    FormMain->AddLogEntry(Entry("Camera1_new.avi", 3, "2024-05-02 10:00:00"));
    ASSERT_EQ(model->rowCount(), kRecordings + 1);
    EXPECT_EQ(model->index(kRecordings, 0).data().toString().toStdString(), "Camera1_new.avi");
    view->scrollTo(model->index(kRecordings, 0));
    QApplication::processEvents();
    EXPECT_TRUE(painted(kRecordings));
    RecordLog->Hide();
}

}  // namespace
}  // namespace camward_test
