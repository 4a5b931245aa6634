// SPDX-License-Identifier: MIT
#include "startup/command_line.h"

#include "startup/exit_codes.h"
#include "startup/safe_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the arguments into a run mode and at most one config file, and ends the process where the
// command line alone settles the matter. read_command_line goes from left to right, so the first
// request for help or the version, or the first faulty option, decides before later arguments are
// seen. end_check is for later, once a check has its config.
static const char USAGE[] =
    "Usage: qel [options] [--] [config-file]\n"
    "Runs the QEL irc proxy with the config file (default qel.cfg).\n"
    "  --check          read the config file and print its report, then exit:\n"
    "                   0 if it would start; no socket is opened and no file written\n"
    "  --hash-password  read a password from standard input and print its hash\n"
    "                   alone, for the line D <port> <users> <hash> or S <hash>\n"
    "  --handover-format <n>\n"
    "                   exit 0 if this binary can take over from one that hands\n"
    "                   over in format n (SIGUSR2 asks the new binary this first)\n"
    "  --check-handover <fd>\n"
    "                   exit 0 if this binary would take over every record of the\n"
    "                   handover in descriptor fd (SIGUSR2 asks the new binary this\n"
    "                   last, on a copy of the state)\n"
    "  -h, --help       print this text\n"
    "  -V, --version    print the version\n"
    "  --               end of the options: the config file may begin with -\n";

// exit also flushes standard output, so the text is written out before the process ends.
[[noreturn]] static void answer(const char* text) {
    fputs(text, stdout);
    exit(0);
}

// Standard output is flushed first so that earlier text stays ahead of the error when both go to
// one place. The argument follows directly, so what must end with its own space.
[[noreturn]] static void refuse(const char* what, const char* argument) {
    fflush(stdout);
    fprintf(stderr, "%s: %s%s\n%s", invocation_name, what, argument, USAGE);
    exit(EXIT_USAGE);
}

// Unlike refuse, this returns and the scan goes on: "a.cfg b.cfg --check" names b.cfg and still
// runs the check.
static void ignore_extra(const char* argument) {
    fflush(stdout);
    fprintf(stderr, "%s: ignoring extra argument: %s\n", invocation_name, argument);
}

// Start doubles as "no mode asked yet". Repeating --check is therefore accepted, while --check
// followed by --hash-password is refused with the second one named.
static RunMode take_mode(RunMode current, RunMode asked, const char* argument) {
    if (current != RunMode::Start && current != asked) refuse("one mode only: ", argument);
    return asked;
}

RunMode read_command_line(int argc, char** argv, const char** config_argument) {
    *config_argument = nullptr;
    RunMode mode = RunMode::Start;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A lone "-" and an empty argument count as config files. After "--" everything does, so
        // "-- --check" names a file called --check.
        if (options && argument[0] == '-' && argument[1] != '\0') {
            if (strcmp(argument, "--") == 0)
                options = false;
            else if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0)
                answer(USAGE);
            else if (strcmp(argument, "--version") == 0 || strcmp(argument, "-V") == 0)
                answer("QEL irc proxy version " QEL_VERSION "\n");
            else if (strcmp(argument, "--check") == 0)
                mode = take_mode(mode, RunMode::Check, argument);
            else if (strcmp(argument, "--hash-password") == 0)
                mode = take_mode(mode, RunMode::HashPassword, argument);
            else
                refuse("unknown option ", argument);
            // Keeps an option from also being taken as the config file.
            continue;
        }
        // Later files are ignored, as scripts written for the first releases rely on.
        if (*config_argument != nullptr)
            ignore_extra(argument);
        else
            *config_argument = argument;
    }
    // Tested after the loop because the file may stand before or after the option.
    if (mode == RunMode::HashPassword && *config_argument != nullptr)
        refuse("--hash-password takes no config file: ", *config_argument);
    return mode;
}

// Declared as never returning, so the caller needs no path for what follows a check.
void end_check(const ProxyConfig* config) {
    check_pid_file(config->pid_path);
    exit(0);
}
