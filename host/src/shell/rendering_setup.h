#pragma once

// Chooses how the window is drawn, before the web engine starts: unless KX_RENDERING forces a
// path, asks OpenGL for its renderer, and on a CPU rasteriser (or without OpenGL) switches
// Qt Quick to its software backend; Qt WebEngine then turns Chromium's GPU off by itself.
// Call once the QApplication exists and before any profile, page or view.
void choose_rendering();
