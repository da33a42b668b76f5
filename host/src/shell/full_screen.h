#pragma once

#include <QWebEngineView>

// Lets the page's Fullscreen API fill the screen: the view's window goes full screen when the
// page asks, and comes back to its former state, size and place when the page leaves, when
// the user presses Esc, or when the window leaves full screen by other means.
void allow_full_screen(QWebEngineView* view);
