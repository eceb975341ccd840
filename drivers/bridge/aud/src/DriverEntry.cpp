// LumacordAud's image: its one driver object and the exported DriverEntry.
#include "AudioAdapter.h"

DW_STREAM_DRIVER(CAudioDriver)
