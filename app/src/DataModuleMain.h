// The data module: the program's three queries.
#pragma once

#include "bde/dbtables.h"
#include "vcl/forms.h"

class TDataModuleMain : public TDataModule {
public:
    explicit TDataModuleMain(TComponent* owner);

    TQuery* QueryRecordLog;  // the record log and the storage rules
    TQuery* QuerySchedule;   // the schedule window and the engine
    TQuery* QueryCountry;    // made, never opened
};
