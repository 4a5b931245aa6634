// SPDX-License-Identifier: MIT
// qel --hash-password: a crypt(3) hash for the D and S lines, so that no other
// tool is needed to store a password hashed.
#pragma once

// Reads one line from standard input (without echo on a terminal), prints its
// yescrypt hash on standard output and exits 0; names a password that could
// never be given, or a failure of libcrypt, on standard error and exits nonzero.
[[noreturn]] void hash_password_and_exit();
