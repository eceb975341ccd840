// The options dialog: while the program runs its controls hold the
// compression settings, the stamp switches, the picture format and the
// system options that the rest of the program reads.
#pragma once

#include <string>

#include "vcl/vcl.h"

class TFormProperties : public TForm {
public:
    explicit TFormProperties(TComponent* owner);

    TPageControl* PageControlOptions;
    TTabSheet* TabSheetColor;
    TTabSheet* TabSheetFile;
    TTabSheet* TabSheetRecord;
    TGroupBox* GroupBoxCompression;
    TComboBox* ComboBoxStandard;
    TComboBox* ComboBoxFormat;
    TComboBox* ComboBoxResolution;
    TGroupBox* GroupBoxStamp;
    TCheckBox* CheckBoxCamNo;
    TCheckBox* CheckBoxDate;
    TCheckBox* CheckBoxTime;
    TGroupBox* GroupBoxPicture;
    TRadioButton* RadioButtonBMP;
    TRadioButton* RadioButtonJPG;
    TGroupBox* GroupBoxShutDown;
    TCheckBox* CheckBoxShutDown;
    TGroupBox* GroupBoxSystem;
    TCheckBox* CheckBoxCamWardMate;
    TCheckBox* CheckBoxScreenSave;
    TComboBox* ComboBoxRecDir;

    std::string ColorModeName = "Default";
    int CaptureFormat = 0;  // 0 BMP, 1 JPEG

    void FormCreate(TObject* Sender);
    void CheckBoxCamNoClick(TObject* Sender);
    void CheckBoxDateClick(TObject* Sender);
    void CheckBoxTimeClick(TObject* Sender);
    void ComboBoxFormatChange(TObject* Sender);
    void RadioButtonBMPClick(TObject* Sender);
    void RadioButtonJPGClick(TObject* Sender);

    // The storage safeguard and the automatic deletion, run by the main
    // window's start-up step and every second by its engine.
    void CheckDiskSpace();
    void AutoDeleteFiles();
};
