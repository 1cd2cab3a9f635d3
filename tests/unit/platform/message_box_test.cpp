/*
 * Checks where a message goes as boxes are installed and removed: to the recorder, to the
 * installed object, then to the recorder again.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

namespace {

class Collecting : public MessageBoxes {
  public:
    void ShowError(const std::string& text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

}  // namespace

TEST(MessageBoxes, RecorderUntilBoxesAreInstalledAndAfterwards) {
    // The record is shared, so messages left by earlier tests must go first.
    ClearRecordedMessages();
    CurrentMessageBoxes().ShowError("one");
    Collecting boxes;
    SetMessageBoxes(&boxes);
    CurrentMessageBoxes().ShowError("two");
    SetMessageBoxes(nullptr);
    CurrentMessageBoxes().ShowError("three");
    EXPECT_EQ(boxes.shown, (std::vector<std::string>{"two"}));
    EXPECT_EQ(RecordedMessages(), (std::vector<std::string>{"one", "three"}));
    ClearRecordedMessages();
    EXPECT_TRUE(RecordedMessages().empty());
}
