/*
 * Both calls end in one modal box that holds the caller until dismissed; ShowError only punctuates
 * the text first.
 */
#include "ui/qt_message_boxes.h"

#include <QApplication>
#include <QMessageBox>

#include "ui/main_window.h"

std::string WithFullStop(const std::string& text) {
    static const std::string kIdeographicStop = "。";
    if (text.empty() || text.back() == '.') return text;
    // The stop takes several bytes in UTF-8, so back() cannot match it; the size test keeps the
    // subtraction from wrapping.
    if (text.size() >= kIdeographicStop.size() &&
        text.compare(text.size() - kIdeographicStop.size(), kIdeographicStop.size(),
                     kIdeographicStop) == 0) {
        return text;
    }
    return text + ".";
}

void QtMessageBoxes::ShowError(const std::string& text) { ShowErrorText(WithFullStop(text)); }

void QtMessageBoxes::ShowErrorText(const std::string& text) {
    // Widgets need an application object; without one the text is dropped silently.
    if (!qApp) return;
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(Tfrm_Main::AppTitle),
                    QString::fromStdString(text), QMessageBox::Ok);
    // Task-modal: nothing else of the program takes input while it stands.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
