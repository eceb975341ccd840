// The controls of the storage settings: the number edit, the memo, the
// drive and folder lists, the small dialogs and a page's OnShow.
#include <filesystem>
#include <functional>
#include <fstream>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>
#include <QTreeView>

#include "vcl/vcl.h"
#include "vcl_fixture.h"
#include "win32/files.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

using FileControls = VclTest;

// A typed number outside the range stays readable (a key handler refuses
// it), a value set from code or stepped by the arrows stays in the range,
// and OnChange follows every change of the text but not an unchanged set.
TEST_F(FileControls, SpinEditKeepsTypedValuesAndClampsSetOnes)
{
    TForm form(nullptr);
    auto* spin = new TCSpinEdit(&form);
    spin->SetParent(&form);
    spin->SetMinValue(1);
    spin->SetMaxValue(100);
    std::vector<int> changes;
    std::vector<int> keyUps;
    spin->OnChange = [&](TObject*) { changes.push_back(spin->Value()); };
    spin->OnKeyUp = [&](TObject*, WORD& key, TShiftState) { keyUps.push_back(key); };

    spin->SetValue(50);
    spin->SetValue(50);  // unchanged: no event
    spin->SetValue(500);
    spin->SetValue(-3);
    EXPECT_EQ(changes, (std::vector<int>{50, 100, 1}));

    form.Show();
    spin->Widget()->setFocus();
    static_cast<QSpinBox*>(spin->Widget())->selectAll();
    QTest::keyClicks(spin->Widget(), "250");
    EXPECT_EQ(spin->Value(), 250);  // typed beyond the maximum: kept as typed
    EXPECT_EQ(changes.back(), 250);
    EXPECT_EQ(keyUps, (std::vector<int>{'2', '5', '0'}));

    spin->SetMaxValue(30);  // a new range leaves the value alone
    EXPECT_EQ(spin->Value(), 250);
    static_cast<QSpinBox*>(spin->Widget())->stepBy(1);  // the up arrow
    EXPECT_EQ(spin->Value(), 30);
    static_cast<QSpinBox*>(spin->Widget())->selectAll();
    QTest::keyClicks(spin->Widget(), "77");
    QFocusEvent leave(QEvent::FocusOut);
    QCoreApplication::sendEvent(spin->Widget(), &leave);  // leaving the edit
    EXPECT_EQ(spin->Value(), 30);

    // No range when both ends are equal: anything goes.
    spin->SetMinValue(0);
    spin->SetMaxValue(0);
    spin->SetValue(12345);
    EXPECT_EQ(spin->Value(), 12345);
}

TEST_F(FileControls, MemoLinesAndText)
{
    TForm form(nullptr);
    auto* memo = new TMemo(&form);
    memo->SetParent(&form);
    memo->Lines()->Add("first line ");
    memo->Lines()->Add("\"quoted\" second");
    auto* edit = static_cast<QPlainTextEdit*>(memo->Widget());
    EXPECT_EQ(edit->toPlainText().toStdString(), "first line \n\"quoted\" second");
    edit->setPlainText("a\nb\nc");
    ASSERT_EQ(memo->Lines()->Count(), 3);
    EXPECT_EQ((*memo->Lines())[2], "c");
}

class FolderControls : public FileControls {
protected:
    void SetUp() override
    {
        FileControls::SetUp();
        for (char letter : {'c', 'd', 'e'}) win32::SetDriveType(letter, DRIVE_FIXED);
        fs::create_directories(win32::DriveFolder('c') / "Record" / "Zeta");
        fs::create_directories(win32::DriveFolder('c') / "Record" / "alpha");
        fs::create_directories(win32::DriveFolder('c') / "Record" / "Bär's \"clips\"");
        std::ofstream(win32::DriveFolder('c') / "Record" / "file.avi") << "x";
    }
    void TearDown() override
    {
        for (char letter : {'d', 'e'}) {
            win32::SetDriveType(letter, DRIVE_NO_ROOT_DIR);
            fs::remove_all(win32::DriveFolder(letter));
        }
        fs::remove_all(win32::DriveFolder('c') / "Record");
        FileControls::TearDown();
    }
};

// The list shows the way down from the root, then the folders inside in
// name order (files are not folders); opening an item goes there, up or
// down, and a name with quotes and non-ASCII letters is a folder like any.
TEST_F(FolderControls, DirectoryListWalksUpAndDown)
{
    TForm form(nullptr);
    auto* dirs = new TDirectoryListBox(&form);
    dirs->SetParent(&form);
    std::vector<std::string> seen;
    dirs->OnChange = [&](TObject*) { seen.push_back(dirs->Directory()); };

    dirs->SetDirectory("c:/record/");
    EXPECT_EQ(dirs->Directory(), "C:\\record");
    EXPECT_EQ(dirs->Drive(), 'C');
    std::vector<std::string> items;
    for (int i = 0; i < dirs->ItemCount(); ++i) items.push_back(dirs->Item(i));
    EXPECT_EQ(items, (std::vector<std::string>{"C:\\", "record", "alpha", "Bär's \"clips\"", "Zeta"}));
    EXPECT_EQ(dirs->ItemIndex(), 1);

    dirs->OpenItem(3);
    EXPECT_EQ(dirs->Directory(), "C:\\record\\Bär's \"clips\"");
    EXPECT_TRUE(DirectoryExists(dirs->Directory()));
    dirs->OpenItem(0);
    EXPECT_EQ(dirs->Directory(), "C:\\");
    EXPECT_EQ(seen, (std::vector<std::string>{"C:\\record", "C:\\record\\Bär's \"clips\"", "C:\\"}));

    // A double click by the user opens the item under it.
    auto* list = static_cast<QListWidget*>(dirs->Widget());
    ASSERT_EQ(list->item(1)->text().trimmed().toStdString(), "Record");
    emit list->itemDoubleClicked(list->item(1));
    EXPECT_EQ(dirs->Directory(), "C:\\Record");

    EXPECT_THROW(dirs->SetDirectory("C:\\Nowhere"), Exception);
    EXPECT_EQ(dirs->Directory(), "C:\\Record");

    // A host folder has no drive.
    fs::path host = win32::MachineRoot() / "host folder";
    fs::create_directories(host / "sub");
    dirs->SetDirectory(host.string() + "/");
    EXPECT_EQ(dirs->Directory(), host.string());
    EXPECT_EQ(dirs->Drive(), 0);
    EXPECT_EQ(dirs->Item(dirs->ItemCount() - 1), "sub");
    dirs->OpenItem(dirs->ItemCount() - 1);
    EXPECT_EQ(dirs->Directory(), (host / "sub").string());
}

// The drives in upper case with their labels; choosing another drive moves
// the folder list to its root, the drive it is on already leaves it alone.
TEST_F(FolderControls, DriveComboListsDrivesAndMovesItsFolderList)
{
    TForm form(nullptr);
    auto* drives = new TDriveComboBox(&form);
    drives->SetParent(&form);
    auto* dirs = new TDirectoryListBox(&form);
    dirs->SetParent(&form);
    drives->DirList = dirs;
    drives->SetTextCase(tcUpperCase);
    std::vector<std::string> texts;
    for (int i = 0; i < drives->ItemCount(); ++i) texts.push_back(drives->Item(i).substr(0, 2));
    EXPECT_EQ(texts, (std::vector<std::string>{"C:", "D:", "E:"}));

    dirs->SetDirectory("C:\\Record\\Zeta");
    drives->SetDrive('c');
    EXPECT_EQ(drives->Drive(), 'C');
    EXPECT_EQ(dirs->Directory(), "C:\\Record\\Zeta");
    int changes = 0;
    drives->OnChange = [&](TObject*) { ++changes; };
    drives->SetDrive('E');
    EXPECT_EQ(dirs->Directory(), "E:\\");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(drives->Text().substr(0, 2), "E:");
    drives->SetDrive('Q');  // no such drive
    EXPECT_EQ(drives->Drive(), 0);
    EXPECT_EQ(drives->Text(), "");
}

TEST_F(FileControls, InputQueryAndShowMessageGoToTheirAnswerers)
{
    std::vector<vcl::TInputQueryRequest> asked;
    vcl::SetInputQueryAnswerer([&](const vcl::TInputQueryRequest& r, std::string& value) {
        asked.push_back(r);
        if (r.Prompt == "cancel") return false;
        value = "Nouveau dossier";
        return true;
    });
    std::string value = "NewDir";
    EXPECT_TRUE(InputQuery("New Directory...", "Please input the name :", value));
    EXPECT_EQ(value, "Nouveau dossier");
    value = "kept";
    EXPECT_FALSE(InputQuery("t", "cancel", value));
    EXPECT_EQ(value, "kept");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Caption, "New Directory...");
    EXPECT_EQ(asked[0].Value, "NewDir");
    vcl::SetInputQueryAnswerer({});

    Application->Title = "CamWard";
    ShowMessage("plain");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "plain");
    EXPECT_EQ(boxes[0].Caption, "CamWard");
    EXPECT_EQ(boxes[0].Flags, static_cast<UINT>(MB_OK));
}

// A page's OnShow runs when it becomes the active page and when its form is
// shown with it active, not for pages out of view.
TEST_F(FileControls, TabSheetShowsWhenItComesIntoView)
{
    TForm form(nullptr);
    auto* pages = new TPageControl(&form);
    pages->SetParent(&form);
    auto* first = new TTabSheet(&form);
    first->SetPageControl(pages);
    auto* second = new TTabSheet(&form);
    second->SetPageControl(pages);
    std::string log;
    first->OnShow = [&](TObject*) { log += "1"; };
    second->OnShow = [&](TObject*) { log += "2"; };
    pages->SetActivePage(second);
    EXPECT_EQ(log, "");  // the form is not shown yet
    form.Show();
    EXPECT_EQ(log, "2");
    EXPECT_TRUE(second->Widget()->isVisible());
    EXPECT_FALSE(first->Widget()->isVisible());  // pages never lie over each other
    pages->SetActivePage(first);
    pages->SetActivePage(second);
    EXPECT_EQ(log, "212");
    form.Hide();
    form.Show();
    EXPECT_EQ(log, "2122");
}

// A list with grid lines draws a selected row's text in the highlight's
// text colour, so it stays readable (not white on white).
TEST_F(FileControls, SelectedRowWithGridLinesShowsItsText)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 300, 200);
    auto* list = new TListView(&form);
    list->SetParent(&form);
    list->SetBounds(0, 0, 300, 200);
    list->AddColumn("File name", 280);
    list->SetRowSelect(true);
    list->SetGridLines(true);
    list->Items()->Add()->SetCaption("WWWWWWWWWWWW");
    list->SetSelected(list->Items()->Item(0));
    form.Show();
    auto* tree = static_cast<QTreeView*>(list->Widget());
    const QRect row = tree->visualRect(tree->model()->index(0, 0));
    const QImage image = tree->viewport()->grab(row).toImage();
    const QColor highlight = tree->palette().color(QPalette::Highlight);
    int background = 0, text = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int fromHighlight = std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                                      std::abs(c.blue() - highlight.blue());
            if (fromHighlight < 30) ++background;
            else if (c.lightness() > 200 && fromHighlight > 200) ++text;
        }
    EXPECT_GT(background, image.width() * image.height() / 3);  // the row is highlighted
    EXPECT_GT(text, 20);                                         // and its light text shows on it
}

// Rows added between BeginUpdate and EndUpdate reach the view together, in
// the list's order and with their texts and pictures; a row inserted,
// deleted or selected meanwhile puts the waiting rows in first, so the view
// never shows the rows out of order. The view's rows are read after every
// step of each case.
TEST_F(FileControls, ListRowsAddedWhileUpdatingReachTheViewInOrder)
{
    TForm form(nullptr);
    auto* list = new TListView(&form);
    list->SetParent(&form);
    list->AddColumn("File name", 100);
    list->AddColumn("File path", 100);
    auto* images = new TImageList(&form);
    QImage red(16, 16, QImage::Format_RGB888), blue(16, 16, QImage::Format_RGB888);
    red.fill(Qt::red);
    blue.fill(Qt::blue);
    images->Add(red);
    images->Add(blue);
    list->SetSmallImages(images);
    auto* tree = static_cast<QTreeView*>(list->Widget());
    const QAbstractItemModel* model = tree->model();
    // "caption/path/image" of every row the view shows.
    auto shown = [&] {
        std::vector<std::string> rows;
        for (int i = 0; i < model->rowCount(); ++i) {
            const QImage icon =
                model->index(i, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage();
            const std::string colour = icon.isNull() ? "none" : icon.pixelColor(8, 8) == QColor(Qt::red) ? "red" : "blue";
            rows.push_back(model->index(i, 0).data().toString().toStdString() + "/" +
                           model->index(i, 1).data().toString().toStdString() + "/" + colour);
        }
        return rows;
    };
    auto add = [&](TListItem* item, const char* caption, int image) {
        item->SetCaption(caption);
        item->SubItems()->BeginUpdate();
        item->SubItems()->Add(std::string("C:\\") + caption);
        item->SubItems()->EndUpdate();
        item->SetImageIndex(image);
    };
    using Rows = std::vector<std::string>;
    struct Step {
        std::function<void()> run;
        Rows expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    TListItems* items = list->Items();
    const Case cases[] = {
        {"appended",
         {{[&] { add(items->Add(), "a", 0); }, {"a/C:\\a/red"}},
          {[&] { items->BeginUpdate(); }, {"a/C:\\a/red"}},
          {[&] { add(items->Add(), "b", 1); }, {"a/C:\\a/red"}},
          {[&] { add(items->Add(), "c", 0); }, {"a/C:\\a/red"}},
          {[&] { items->EndUpdate(); }, {"a/C:\\a/red", "b/C:\\b/blue", "c/C:\\c/red"}}}},
        {"nested",
         {{[&] { items->BeginUpdate(); }, {}},
          {[&] { items->BeginUpdate(); }, {}},
          {[&] { add(items->Add(), "a", 1); }, {}},
          {[&] { items->EndUpdate(); }, {}},
          {[&] { items->EndUpdate(); }, {"a/C:\\a/blue"}},
          {[&] { items->EndUpdate(); }, {"a/C:\\a/blue"}}}},
        {"inserted in between",
         {{[&] { items->BeginUpdate(); }, {}},
          {[&] { add(items->Add(), "a", 0); }, {}},
          {[&] { add(items->Add(), "b", 0); }, {}},
          {[&] { add(items->Insert(1), "x", 1); }, {"a/C:\\a/red", "x/C:\\x/blue", "b/C:\\b/red"}},
          {[&] { add(items->Add(), "c", 0); }, {"a/C:\\a/red", "x/C:\\x/blue", "b/C:\\b/red"}},
          {[&] { items->EndUpdate(); }, {"a/C:\\a/red", "x/C:\\x/blue", "b/C:\\b/red", "c/C:\\c/red"}}}},
        {"deleted and selected",
         {{[&] { items->BeginUpdate(); }, {}},
          {[&] { add(items->Add(), "a", 0); }, {}},
          {[&] { add(items->Add(), "b", 1); }, {}},
          {[&] { items->Delete(0); }, {"b/C:\\b/blue"}},
          {[&] { add(items->Add(), "c", 0); }, {"b/C:\\b/blue"}},
          {[&] { list->SetSelected(items->Item(1)); }, {"b/C:\\b/blue", "c/C:\\c/red"}},
          {[&] { items->EndUpdate(); }, {"b/C:\\b/blue", "c/C:\\c/red"}}}},
        {"cleared",
         {{[&] { add(items->Add(), "a", 0); }, {"a/C:\\a/red"}},
          {[&] { items->BeginUpdate(); }, {"a/C:\\a/red"}},
          {[&] { add(items->Add(), "b", 1); }, {"a/C:\\a/red"}},
          {[&] { items->Clear(); }, {}},
          {[&] { add(items->Add(), "c", 1); }, {}},
          {[&] { items->EndUpdate(); }, {"c/C:\\c/blue"}}}},
    };
    for (const Case& c : cases) {
        items->Clear();
        for (size_t s = 0; s < c.steps.size(); ++s) {
            c.steps[s].run();
            EXPECT_EQ(shown(), c.steps[s].expected) << c.name << ", step " << s;
        }
        EXPECT_EQ(static_cast<size_t>(items->Count()), c.steps.back().expected.size()) << c.name;
    }
    // A row that waited is selected in the view like any other.
    ASSERT_EQ(model->rowCount(), 1);
    list->SetSelected(items->Item(0));
    EXPECT_TRUE(tree->selectionModel()->isSelected(model->index(0, 0)));
    // Rows still waiting when the list goes are freed with it.
    items->BeginUpdate();
    add(items->Add(), "d", 0);
}

}  // namespace

namespace {

using FileDialogs = VclTest;

// The file dialogs complete what the user typed as the real ones do: a bare
// name lies in the dialog's folder and gets the default extension, a full
// path or a name with an extension stays, Cancel leaves FileName alone.
TEST_F(FileDialogs, ChosenNameIsCompleted)
{
    std::vector<vcl::TFileDialogRequest> requests;
    std::string answer;
    bool ok = true;
    vcl::SetFileDialogAnswerer([&](const vcl::TFileDialogRequest& r, std::string& name) {
        requests.push_back(r);
        name = answer;
        return ok;
    });
    TOpenDialog open(nullptr);
    open.Filter = "Color setting files(.ini)|*.ini";
    open.DefaultExt = ".ini";
    struct Case {
        std::string initialDir, typed, expected;
    } cases[] = {
        {"C:\\Colors", "Night", "C:\\Colors\\Night.ini"},
        {"C:\\Colors\\", "Night.INI", "C:\\Colors\\Night.INI"},
        {"/host/colors", "Day", "/host/colors/Day.ini"},
        {"C:\\Colors", "D:\\Looks\\Day.txt", "D:\\Looks\\Day.txt"},
        {"C:\\Colors", "/elsewhere/Dusk", "/elsewhere/Dusk.ini"},
    };
    for (const Case& c : cases) {
        open.InitialDir = c.initialDir;
        answer = c.typed;
        ASSERT_TRUE(open.Execute()) << c.typed;
        EXPECT_EQ(open.FileName, c.expected) << c.typed;
    }
    EXPECT_FALSE(requests.back().Save);
    EXPECT_EQ(requests.back().Title, "Open");
    EXPECT_EQ(requests.back().Filter, "Color setting files(.ini)|*.ini");
    EXPECT_EQ(requests.back().FileName, "D:\\Looks\\Day.txt");  // the previous choice

    ok = false;
    answer = "Other";
    EXPECT_FALSE(open.Execute());
    EXPECT_EQ(open.FileName, "/elsewhere/Dusk.ini");
    vcl::SetFileDialogAnswerer({});
}

// The save dialog asks before it names an existing file when told to: "No"
// is no choice; without the option, or for a new file, nobody is asked.
TEST_F(FileDialogs, OverwritePromptGuardsExistingFiles)
{
    const fs::path folder = win32::MachineRoot() / "dialogs";
    fs::create_directories(folder);
    std::ofstream(folder / "Old.ini") << "[ColorSettings]\n";
    vcl::SetFileDialogAnswerer([&](const vcl::TFileDialogRequest& r, std::string& name) {
        EXPECT_TRUE(r.Save);
        EXPECT_EQ(r.Title, "Save As");
        return true;
    });
    TSaveDialog save(nullptr);
    save.InitialDir = folder.string();
    save.DefaultExt = "ini";
    save.Options = ofOverwritePrompt;
    save.FileName = "Old";
    answer = IDNO;
    EXPECT_FALSE(save.Execute());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Old.ini already exists.\nDo you want to replace it?");
    EXPECT_EQ(boxes[0].Flags & MB_YESNO, MB_YESNO);
    answer = IDYES;
    EXPECT_TRUE(save.Execute());
    EXPECT_EQ(save.FileName, (folder / "Old.ini").string());

    save.FileName = "New";
    EXPECT_TRUE(save.Execute());
    save.Options = 0;
    save.FileName = "Old";
    EXPECT_TRUE(save.Execute());
    EXPECT_EQ(boxes.size(), 2u);
    vcl::SetFileDialogAnswerer({});
}

}  // namespace
