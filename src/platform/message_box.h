#pragma once
// Message boxes that non-window code shows at start-up. The window code installs the
// real boxes; without one (tests, no display) the texts are only recorded.
#include <string>
#include <vector>

class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // The standard error box: error icon, OK, titled with the application title.
    virtual void ShowError(const std::string& text) = 0;
    // The same box for the program's own start-up messages, whose texts are shown
    // exactly as given: the error box may finish an error text with a full stop, and
    // these already end in their own punctuation. Until a window implementation
    // overrides it, it is the error box.
    virtual void ShowErrorText(const std::string& text) { ShowError(text); }
};

// The installed boxes, or a recorder when none is installed. Not owned.
MessageBoxes& CurrentMessageBoxes();
void SetMessageBoxes(MessageBoxes* boxes);  // nullptr restores the recorder

// Texts shown while no real boxes were installed, for tests.
std::vector<std::string> RecordedMessages();
void ClearRecordedMessages();
