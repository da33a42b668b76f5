#pragma once

#include <QWebEngineScript>

// The page bridge as a script that runs at document creation in the page's main world,
// before the page's own script.
QWebEngineScript bridge_script();
