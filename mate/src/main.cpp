// CamWardMate: takes no arguments.
#include "Globals.h"
#include "WinMain.h"
#include "vcl/forms.h"
#include "win32/window.h"

int main(int argc, char** argv)
{
    vcl::SetCommandLine(argc, argv);
    InitGlobals();
    int result = WinMain(nullptr, nullptr, nullptr, SW_SHOWNORMAL);
    // The form is destroyed while the name tables are still filled; FreeGlobals empties them only
    // afterwards.
    DestroyForms();
    FreeGlobals();
    return result;
}
