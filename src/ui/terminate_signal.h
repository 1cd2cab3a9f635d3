#pragma once
// A TERM signal (the session ending, a service manager, the demo's Ctrl-C) ends the
// service the way its operator would: whatever dialog or error box stands open is
// closed first, the data-server dialog as its Cancel does and an error box as its OK
// does, and start-up then goes its own way from there; once the main window exists it
// is closed as its close button does, so that closing runs its course and the timing
// settings are written back. A box that opens on the way out is closed too.
#include <QObject>
#include <QPointer>

class QWidget;

class TerminateSignal : public QObject {
  public:
    // Catches TERM from here on; needs the QApplication. One at a time.
    TerminateSignal();
    // Gives TERM its default action back.
    ~TerminateSignal() override;

    // The window a TERM closes; one that came before the window existed closes it
    // once the event loop runs.
    void SetWindow(QWidget* window);
    bool Received() const { return received_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnSignal();
    void CloseNext();

    QPointer<QWidget> window_;
    QPointer<QWidget> escaped_;  // the last dialog or box sent its Esc
    bool received_ = false;
    bool windowClosed_ = false;
};
