// Every kernel service a driver calls, in one include.
#pragma once

#include "kernel/faults.h"
#include "kernel/file.h"
#include "kernel/io.h"
#include "kernel/irql.h"
#include "kernel/object.h"
#include "kernel/pool.h"
#include "kernel/probe.h"
#include "kernel/registry.h"
#include "kernel/rtl.h"
#include "kernel/status.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/timer.h"
#include "kernel/types.h"
