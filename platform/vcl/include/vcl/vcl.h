// The whole form library at once.
#pragma once

#include "vcl/buttons.h"
#include "vcl/classes.h"
#include "vcl/comctrls.h"
#include "vcl/controls.h"
#include "vcl/dialogs.h"
#include "vcl/extctrls.h"
#include "vcl/filectrl.h"
#include "vcl/forms.h"
#include "vcl/graphics.h"
#include "vcl/inifiles.h"
#include "vcl/memo.h"
#include "vcl/menus.h"
#include "vcl/registry.h"
#include "vcl/spin.h"
#include "vcl/stdctrls.h"
#include "vcl/sysutils.h"
