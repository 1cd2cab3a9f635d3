// Below everything that shows a start-up error (the data module, the shared data, the
// window), so that each reaches the one box installed by the program entry.
#include "platform/message_box.h"

#include <mutex>

namespace {

// Without a display the texts are kept, so that a test can see what start-up would
// have shown.
class Recorder : public MessageBoxes {
  public:
    void ShowError(const std::string& text) override {
        std::lock_guard lock(mutex);
        texts.push_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

std::mutex installedMutex;
MessageBoxes* installed = nullptr;

}  // namespace

MessageBoxes& CurrentMessageBoxes() {
    std::lock_guard lock(installedMutex);
    return installed ? *installed : TheRecorder();
}

void SetMessageBoxes(MessageBoxes* boxes) {
    std::lock_guard lock(installedMutex);
    installed = boxes;
}

std::vector<std::string> RecordedMessages() {
    Recorder& r = TheRecorder();
    std::lock_guard lock(r.mutex);
    return r.texts;
}

void ClearRecordedMessages() {
    Recorder& r = TheRecorder();
    std::lock_guard lock(r.mutex);
    r.texts.clear();
}
