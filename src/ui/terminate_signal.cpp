#include "ui/terminate_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

namespace {

// The handler only wakes the event loop: nothing else is safe inside it.
int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
    const char c = 1;
    ssize_t n = write(signalPipe[1], &c, 1);
    (void)n;
}

}  // namespace

TerminateSignal::TerminateSignal() {
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        while (read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        OnSignal();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

TerminateSignal::~TerminateSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void TerminateSignal::SetWindow(QWidget* window) {
    window_ = window;
    // Not at once: the window is not shown yet, and a close before its showing would
    // leave the loop that follows nothing to end.
    if (received_) QTimer::singleShot(0, this, [this] { CloseNext(); });
}

void TerminateSignal::OnSignal() {
    if (!received_) {
        received_ = true;
        qApp->installEventFilter(this);
    }
    CloseNext();
}

void TerminateSignal::CloseNext() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        // One that stayed open after its Esc would only be tried again and again.
        if (modal == escaped_) return;
        escaped_ = modal;
        // Esc: a dialog's Cancel, a box's OK (its only button) or No, whichever it
        // has. The box or dialog under it, if any, follows once this one is gone.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(modal, &esc);
        QTimer::singleShot(0, this, [this] { CloseNext(); });
        return;
    }
    if (window_ && !windowClosed_) {
        windowClosed_ = true;
        window_->close();
    }
}

bool TerminateSignal::eventFilter(QObject* watched, QEvent* event) {
    // After a TERM, a box shown on the way out (the settings cannot be written) is
    // closed as well: nobody may be there to close it.
    if (event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isModal()) {
        QTimer::singleShot(0, this, [this] { CloseNext(); });
    }
    return QObject::eventFilter(watched, event);
}
