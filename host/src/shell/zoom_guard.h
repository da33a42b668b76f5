#pragma once

#include <QWidget>

// Keeps the page at its own size: the web view zooms on Ctrl + mouse wheel, which the window
// does not offer. The page receives no Ctrl + wheel events (it uses none).
void block_page_zoom(QWidget* window);
