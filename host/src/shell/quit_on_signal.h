#pragma once

#include <QObject>

// Turns SIGTERM, SIGINT and SIGHUP into an ordinary application quit, so that a session
// ending (or Ctrl+C) still lets the web engine write the page's storage out.
void quit_on_termination_signals(QObject* parent);
