// SPDX-License-Identifier: MIT
#include "startup/startup.h"

// Hands the whole run to run_proxy with the arguments unchanged.
int main(int argc, char** argv) { run_proxy(argc, argv); }
