// The storage-folder chooser of the options dialog: a drive list over a
// folder list; OK makes the folder the storage folder, "New" makes a folder
// inside the current one.
#pragma once

#include "vcl/vcl.h"

class TFormRecDir : public TForm {
public:
    explicit TFormRecDir(TComponent* owner);

    TDriveComboBox* DriveComboBoxRecDir;
    TDirectoryListBox* DirectoryListBoxRecDir;
    TBitBtn* BitBtnOK;
    TBitBtn* BitBtnCancel;
    TBitBtn* BitBtnNew;

    void BitBtnOKClick(TObject* Sender);
    void BitBtnCancelClick(TObject* Sender);
    void BitBtnNewClick(TObject* Sender);
};
