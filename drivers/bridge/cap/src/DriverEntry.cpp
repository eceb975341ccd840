// LumacordCap's image: its one driver object and the exported DriverEntry.
#include "Adapter.h"

DW_STREAM_DRIVER(CBridgeDriver)
