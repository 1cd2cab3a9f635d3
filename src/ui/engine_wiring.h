#pragma once
// Connects the main window to the engine: its first showing loads the roster, opens
// the ports and starts the polling thread, whose display is the window; its closing
// stops the thread. The program entry and the window's tests wire it alike.
#include "engine/engine.h"

class QObject;
class Tfrm_Main;

// Queues each task onto the thread of context (the GUI thread). A task still queued
// when context is destroyed is dropped, which the hand-off allows.
MainThreadPost GuiThreadPost(QObject* context);

// Sets form.FormShowEngine and form.FormCloseEngine.
void WireEngine(Tfrm_Main& form);
