/*
 * Lays out the folder chooser in code and carries its choice into the options dialog. The drive
 * list steers the folder list, whose current directory is what OK and New start from. OK hands the
 * folder over through the combo box of FormProperties and the RecordDir section of the ini file,
 * so FormProperties must exist by then; Cancel changes neither.
 */
#include "FormRecDir.h"

#include "FormProperties.h"
#include "Globals.h"

TFormRecDir::TFormRecDir(TComponent* owner) : TForm(owner)
{
    SetName("FormRecDir");
    SetCaption("Change...");
    SetBorderStyle(bsDialog);
    // The options dialog centres it over itself.
    Position = poDesigned;
    SetBounds(0, 0, 299, 341);
    SetClientWidth(299);
    SetClientHeight(341);

    DriveComboBoxRecDir = new TDriveComboBox(this);
    DriveComboBoxRecDir->SetName("DriveComboBoxRecDir");
    DriveComboBoxRecDir->SetBounds(8, 8, 283, 22);
    DriveComboBoxRecDir->SetTextCase(tcUpperCase);
    DriveComboBoxRecDir->SetParent(this);
    DirectoryListBoxRecDir = new TDirectoryListBox(this);
    DirectoryListBoxRecDir->SetName("DirectoryListBoxRecDir");
    DirectoryListBoxRecDir->SetBounds(8, 36, 283, 260);
    DirectoryListBoxRecDir->SetParent(this);
    // Linking the lists makes a change of drive move the folder list too.
    DriveComboBoxRecDir->DirList = DirectoryListBoxRecDir;

    auto button = [this](const char* name, const char* caption, int left) {
        auto* b = new TBitBtn(this);
        b->SetName(name);
        b->SetCaption(caption);
        b->SetBounds(left, 306, 85, 27);
        b->SetParent(this);
        return b;
    };
    // Three buttons of 85 with gaps of 14: 8 + 85 + 14 = 107, 107 + 85 + 14 = 206, and the last
    // ends at 291, leaving the left margin of 8 on the right as well.
    BitBtnOK = button("BitBtnOK", "OK", 8);
    BitBtnCancel = button("BitBtnCancel", "Cancel", 107);
    BitBtnNew = button("BitBtnNew", "New", 206);

    BitBtnOK->OnClick = [this](TObject* s) { BitBtnOKClick(s); };
    BitBtnCancel->OnClick = [this](TObject* s) { BitBtnCancelClick(s); };
    BitBtnNew->OnClick = [this](TObject* s) { BitBtnNewClick(s); };
}

void TFormRecDir::BitBtnOKClick(TObject*)
{
    const std::string folder = DirectoryListBoxRecDir->Directory();
    TComboBox* combo = FormProperties->ComboBoxRecDir;
    TIniFile ini(ExeDir + "Cam_Ward.ini");
    int index = combo->IndexOfItem(folder);
    // A folder already in the list is reused, so it gets no second entry. A new one is stored
    // under its position: with three items present it becomes item 3, under key "3".
    if (index < 0) {
        combo->AddItem(folder);
        index = combo->ItemCount() - 1;
        ini.WriteString("RecordDir", std::to_string(index), folder);
    }
    // Selecting in code does not raise the change event, so the handler is called directly below,
    // once the combo box already shows the new choice.
    combo->SetItemIndex(index);
    ini.WriteInteger("RecordDir", "Index", index);
    FormProperties->ComboBoxRecDirChange(combo);
    Close();
}

void TFormRecDir::BitBtnCancelClick(TObject*) { Close(); }

void TFormRecDir::BitBtnNewClick(TObject*)
{
    std::string name = "NewDir";
    if (!InputQuery("New Directory...", "Please input the name :", name)) return;
    const std::string path = DirectoryListBoxRecDir->Directory() + "\\" + name;
    // A folder that already exists is simply entered. When creation fails, the exception leaves
    // both lists where they were.
    if (!DirectoryExists(path) && !CreateDir(path)) throw Exception("Cannot create the directory named" + name);
    DirectoryListBoxRecDir->SetDirectory(path);
    DriveComboBoxRecDir->SetDrive(DirectoryListBoxRecDir->Drive());
}
