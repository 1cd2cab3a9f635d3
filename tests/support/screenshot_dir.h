#pragma once
// Where the window tests leave their screenshots: $CORVANE_SCREENSHOT_DIR (scripts/test
// points it at the build's screenshots folder), else the build folder, so that a test
// run by hand still leaves a picture to look at.
#include <QByteArray>
#include <QString>

inline QString ScreenshotDir() {
    QByteArray dir = qgetenv("CORVANE_SCREENSHOT_DIR");
    return dir.isEmpty() ? QStringLiteral(CORVANE_BINARY_DIR) : QString::fromLocal8Bit(dir);
}
