// The folder-choosing controls: a drop-down list of the machine's drives and
// a list of folders, as the runtime's file controls give them.
//
//  - TDirectoryListBox shows the way from the root down to its Directory,
//    one item per folder, then the folders inside it; opening an item (a
//    double click) makes it the Directory. A Directory is a Windows path
//    ("C:\Record") or a host path ("/srv/video"), kept without a trailing
//    separator except at a root. OnChange runs whenever it changes.
//  - TDriveComboBox lists the drives (GetLogicalDrives) as "c: [label]", in
//    upper case when TextCase is tcUpperCase. Choosing a drive, by code or
//    by the user, moves the linked DirList to that drive's root when it is
//    on another drive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vcl/controls.h"

class QComboBox;
class QListWidget;
class TDirectoryListBox;

class TDirectoryListBox : public TWinControl {
public:
    explicit TDirectoryListBox(TComponent* owner);

    const std::string& Directory() const { return directory_; }
    // Raises Exception when the folder does not exist.
    void SetDirectory(std::string_view directory);
    // The upper-case drive letter of the Directory; 0 for a host path.
    char Drive() const;
    // Goes to the drive's root unless the Directory is on it already.
    void SetDrive(char drive);

    int ItemCount() const { return static_cast<int>(items_.size()); }
    const std::string& Item(int index) const { return items_.at(static_cast<size_t>(index)); }
    // The item of the Directory itself.
    int ItemIndex() const { return level_; }
    // What a double click on the item does.
    void OpenItem(int index);
    // Reads the folders again.
    void ReadFolders();

    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    // The Directory of item `index` (an ancestor, itself or a child).
    std::string PathOf(int index) const;

    QListWidget* list_;
    std::string directory_;
    std::vector<std::string> items_;
    std::vector<std::string> ancestors_;  // the paths of items 0 .. level_
    int level_ = -1;
};

enum TTextCase { tcLowerCase, tcUpperCase };

class TDriveComboBox : public TWinControl {
public:
    explicit TDriveComboBox(TComponent* owner);

    // The upper-case letter of the chosen drive; 0 when none is.
    char Drive() const { return drive_; }
    // A letter that is not a drive of the machine chooses none.
    void SetDrive(char drive);
    TDirectoryListBox* DirList = nullptr;
    TTextCase TextCase() const { return textCase_; }
    void SetTextCase(TTextCase textCase);

    int ItemCount() const { return static_cast<int>(letters_.size()); }
    std::string Item(int index) const;
    std::string Text() const;
    // Reads the drives again.
    void ReadDrives();

    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    void Choose(char drive);

    QComboBox* combo_;
    std::vector<char> letters_;
    std::vector<std::string> labels_;
    char drive_ = 0;
    TTextCase textCase_ = tcLowerCase;
};
