#pragma once
// The standard error box of the window code: error icon, OK, titled with the
// application title. The program entry installs it as the process's MessageBoxes.
#include <string>

#include "platform/message_box.h"

class QtMessageBoxes : public MessageBoxes {
  public:
    void ShowError(const std::string& text) override;
    // The same box with the text exactly as given, for messages the program shows
    // itself rather than errors the framework reports.
    void ShowErrorText(const std::string& text) override;
};

// The text as the box shows it: a full stop is appended when the text does not
// already end in one ("." or "。"); an empty text stays empty.
std::string WithFullStop(const std::string& text);
