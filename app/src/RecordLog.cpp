#include "RecordLog.h"

TRecordLog::TRecordLog(TComponent* owner) : TForm(owner)
{
    SetName("RecordLog");
    SetCaption("RecordLog");
    SetBorderStyle(bsDialog);
    Position = poMainFormCenter;
    SetBounds(0, 0, 520, 360);
}
