#pragma once

#include <QObject>

// Turns SIGTERM, SIGINT and SIGHUP into an ordinary application quit, so that a session
// ending (or Ctrl+C) still lets the web engine write the page's storage out. A second such
// signal ends the process at once with 128 + the signal's number: the way out of a window
// that hangs while quitting.
void quit_on_termination_signals(QObject* parent);
