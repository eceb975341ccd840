/*
 * Builds the borderless splash window in code: a background picture the size of the window, with
 * the title and a loading text over it. The picture is optional, and without its file the plain
 * window colour shows.
 */
#include "FormCover.h"

#include "Globals.h"

TFormCover::TFormCover(TComponent* owner) : TForm(owner)
{
    SetName("FormCover");
    SetCaption("Welcome !");
    SetBorderStyle(bsNone);
    Position = poScreenCenter;
    SetBounds(0, 0, 516, 319);
    SetColor(0x6B3A10);
    ImageBk = new TImage(this);
    ImageBk->SetName("ImageBk");
    ImageBk->SetBounds(0, 0, 516, 319);
    ImageBk->SetParent(this);
    // The splash picture, when one is installed beside the program.
    if (FileExists(ExeDir + "Logo\\Cover.bmp")) ImageBk->Picture()->LoadFromFile(ExeDir + "Logo\\Cover.bmp");
    // The labels get their parent after the picture, so they are drawn over it.
    LabelName = new TLabel(this);
    LabelName->SetName("LabelName");
    LabelName->SetBounds(40, 110, 440, 40);
    LabelName->SetCaption("Lantern Surveillance");
    LabelName->SetFont({"Liberation Sans", 24, clWhite, fsBold});
    LabelName->SetParent(this);
    LabelLoading = new TLabel(this);
    LabelLoading->SetName("LabelLoading");
    LabelLoading->SetBounds(400, 284, 100, 20);
    LabelLoading->SetCaption("Loading ....");
    LabelLoading->SetFont({"Liberation Sans", 10, clRed, fsBold});
    LabelLoading->SetParent(this);
}
