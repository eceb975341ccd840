// The record-log window.
#pragma once

#include "vcl/vcl.h"

class TRecordLog : public TForm {
public:
    explicit TRecordLog(TComponent* owner);
};
