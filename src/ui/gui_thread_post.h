#pragma once
// The way from the polling thread onto the window's thread: the engine's display
// hand-off posts each update through it.
#include "engine/engine.h"

class QObject;

// Queues each task onto the thread of context (the GUI thread). A task still queued
// when context is destroyed is dropped, which the hand-off allows.
MainThreadPost GuiThreadPost(QObject* context);
