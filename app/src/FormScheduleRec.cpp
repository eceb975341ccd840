#include "FormScheduleRec.h"

TFormScheduleRec::TFormScheduleRec(TComponent* owner) : TForm(owner)
{
    SetName("FormScheduleRec");
    SetCaption("Schedule");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 590, 467);
}
