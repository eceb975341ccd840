#include "FormRecDir.h"

TFormRecDir::TFormRecDir(TComponent* owner) : TForm(owner)
{
    SetName("FormRecDir");
    SetCaption("Change...");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 299, 341);
}
