// SPDX-License-Identifier: MIT
#include "startup/exit_codes.h"

#include "util/bounded.h"

#include <cstdio>
#include <cstdlib>

// Turns a numbered exit code into the text printed when the program ends. fatal_exit has
// exit_message fill its buffer, prints that on standard output with the invocation name and the
// code, and ends the process with the same code. The two variables are shared state: config_path
// must hold the path before the missing-config message is built.
char config_path[256];
const char* invocation_name = "qel";

void exit_message(int code, char* text, int capacity) {
    const char* message;
    switch (code) {
    case EXIT_CONFIG_MISSING:
        // The one message that carries a value, so it is formatted straight into text and skips
        // the copy after the switch.
        format_bounded(text, capacity, "The config file (%s) was not found", config_path);
        return;
    case EXIT_CONFIG_INCOMPLETE:
        message = "Configuration file did not satisfy all requirments";
        break;
    case EXIT_SOCKET:
        message = "Unable to open socket";
        break;
    case EXIT_BIND:
        message = "Unable to bind to socket";
        break;
    case EXIT_LISTEN:
        message = "Unable to open socket for listen";
        break;
    case EXIT_BACKGROUND:
        message = "Successfully went into the background";
        break;
    case EXIT_SELECT:
        message = "Select call returned in error";
        break;
    case EXIT_SUPERVISOR:
        message = "Shut down by Supervisor";
        break;
    case EXIT_FATAL:
        message = "Fatal error such as lack of ram occured";
        break;
    default:
        message = "Unknown error";
        break;
    }
    copy_bounded(text, message, capacity);
}

void fatal_exit(int code) {
    char message[1024];
    exit_message(code, message, sizeof message);
    printf("Exit %s{%i} :%s.\n", invocation_name, code, message);
    exit(code);
}
