#include "startup/command_line.h"

#include "startup/safe_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char USAGE[] =
    "Usage: qel [config-file]\n"
    "       qel --check [config-file]\n"
    "       qel --handover-format <n>\n"
    "       qel --help | --version\n"
    "Runs the QEL irc proxy with the config file (default qel.cfg).\n"
    "  --check    read the config file and print its report, then exit:\n"
    "             0 if it would start; no socket is opened and no file written\n"
    "  --handover-format <n>\n"
    "             exit 0 if this binary can take over from one that hands over\n"
    "             in format n (SIGUSR2 asks the new binary this before upgrading)\n"
    "  --help     print this text\n"
    "  --version  print the version\n";

[[noreturn]] static void answer(const char* text) {
    fputs(text, stdout);
    exit(0);
}

RunMode read_command_line(int argc, char** argv, const char** config_argument) {
    *config_argument = nullptr;
    if (argc < 2) return RunMode::Start;
    if (strcmp(argv[1], "--help") == 0) answer(USAGE);
    if (strcmp(argv[1], "--version") == 0) answer("QEL irc proxy version " QEL_VERSION "\n");
    if (strcmp(argv[1], "--check") != 0) {
        *config_argument = argv[1];
        return RunMode::Start;
    }
    if (argc > 2) *config_argument = argv[2];
    return RunMode::Check;
}

void end_check(const ProxyConfig* config) {
    check_pid_file(config->pid_path);
    exit(0);
}
