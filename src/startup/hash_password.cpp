// SPDX-License-Identifier: MIT
#include "startup/hash_password.h"

#include "startup/exit_codes.h"
#include "util/secrets.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

// The cost qel-make-config has always used: one check takes a few milliseconds
// inside the single loop, where libcrypt's default would take ten times as long.
constexpr unsigned long YESCRYPT_COST = 2;

[[noreturn]] static void fail(const char* reason) {
    fprintf(stderr, "%s: --hash-password: %s\n", invocation_name, reason);
    exit(EXIT_CONFIG_INCOMPLETE);
}

// On a terminal the password is typed without echo, after a prompt on standard error.
static bool read_password(char* line, int capacity) {
    termios saved;
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fputs("Password: ", stderr);
    }
    bool read = fgets(line, capacity, stdin) != nullptr;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    return read;
}

void hash_password_and_exit() {
    char line[1024];
    if (!read_password(line, sizeof line)) fail("no password on standard input");
    line[strcspn(line, "\r\n")] = '\0';
    // Each of these is refused at once rather than stored as a hash nobody can match.
    if (line[0] == '\0') fail("the password is empty");
    if (strlen(line) >= SECRET_FIELD_SIZE)
        fail("a password longer than 255 characters never matches");
    if (strpbrk(line, " :") != nullptr)
        fail("a password with a space or a colon cannot be given with PASS");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes of ours: libcrypt takes them from the system itself.
    if (crypt_gensalt_rn("$y$", YESCRYPT_COST, nullptr, 0, salt, sizeof salt) == nullptr)
        fail(strerror(errno));
    static crypt_data area;
    const char* hash = crypt_rn(line, salt, &area, sizeof area);
    explicit_bzero(line, sizeof line);
    if (hash == nullptr || !is_password_hash(hash)) fail("libcrypt made no yescrypt hash");
    printf("%s\n", hash);
    explicit_bzero(&area, sizeof area);
    // Standard output carries the hash alone, for scripts; whoever typed it is told
    // where it goes.
    if (isatty(STDIN_FILENO))
        fputs("The hash is the password of a D line (D <port> <users> <hash>) or the value "
              "of the S line (S <hash>)\n",
              stderr);
    exit(fflush(stdout) == 0 ? 0 : EXIT_FATAL);
}
