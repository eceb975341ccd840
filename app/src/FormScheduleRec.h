// The record-schedule window.
#pragma once

#include "vcl/vcl.h"

class TFormScheduleRec : public TForm {
public:
    explicit TFormScheduleRec(TComponent* owner);
};
