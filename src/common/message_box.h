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
};

// The installed boxes, or a recorder when none is installed. Not owned.
MessageBoxes& CurrentMessageBoxes();
void SetMessageBoxes(MessageBoxes* boxes);  // nullptr restores the recorder

// Texts shown while no real boxes were installed, for tests.
std::vector<std::string> RecordedMessages();
void ClearRecordedMessages();
