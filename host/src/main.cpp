#include "run.h"

int main() { run(); }
