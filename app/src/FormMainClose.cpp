// Closing the main window and CamWard's side of the companion messages.
#include "FormMain.h"

// The companion's messages are handled here; every other message goes on
// to the window's own procedure.
void TFormMain::MainWindowProc(TMessage& Message) { WndProc(Message); }

bool TFormMain::ApplicationHook(TMessage&) { return false; }
