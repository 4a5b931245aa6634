// SPDX-License-Identifier: MIT
// The files the proxy writes: opened without blocking and never through a symbolic
// link, and only when they are regular files or do not exist yet. A path that
// cannot be used gets one warning naming it, and the proxy goes on without it.
#pragma once
#include <cstdio>

// Opens path for appending, creating it when missing; nullptr after the warning.
// what names the file in the warning ("log file").
FILE* open_append_file(const char* path, const char* what);
// The same without a word on standard error when it fails.
FILE* open_append_file_quietly(const char* path);
// Warns as open_append_file would, without opening or creating anything.
void check_append_file(const char* path, const char* what);

// Writes the pid and a line feed into a new file beside path and renames it over
// path, so that nothing is ever written into whatever path named before.
bool replace_pid_file(const char* path, int pid);
// Warns as replace_pid_file would, without writing anything; a folder that does not
// exist is only a note (the service makes /run/qel itself).
void check_pid_file(const char* path);
