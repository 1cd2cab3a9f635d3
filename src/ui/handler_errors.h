#pragma once
// How the window runs an operator's handler: as the windowing framework does, an
// error is shown in the error box and the program carries on. Nothing may escape into
// Qt's event dispatch, which cannot pass exceptions on.
#include <exception>

#include "platform/message_box.h"

template <typename F>
void RunHandler(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        CurrentMessageBoxes().ShowError(e.what());
    } catch (...) {
        CurrentMessageBoxes().ShowError("Unknown error");
    }
}
