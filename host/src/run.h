#pragma once

// The host's entry: builds the application context, then runs the shell until the
// application quits, and ends the process. Fatal start-up failures exit with status 101.
[[noreturn]] void run();
