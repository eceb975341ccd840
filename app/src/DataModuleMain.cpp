/*
 * Creates the three queries, each owned by the data module so that it is freed with it, and points
 * them at their database aliases.
 */
#include "DataModuleMain.h"

TDataModuleMain::TDataModuleMain(TComponent* owner) : TDataModule(owner)
{
    Name = "DataModuleMain";
    auto query = [this](const char* name, const char* database) {
        auto* q = new TQuery(this);
        q->Name = name;
        q->DatabaseName = database;
        return q;
    };
    QueryRecordLog = query("QueryRecordLog", "Surveillance");
    QuerySchedule = query("QuerySchedule", "Surveillance");
    QueryCountry = query("QueryCountry", "QNTV");
}
