// SPDX-License-Identifier: MIT
#include "startup/safe_files.h"

#include "startup/warnings.h"
#include "util/bounded.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens the log for appending and replaces the pid file, refusing a path whose last part is a
// symbolic link or anything but a regular file. The check functions foretell the same refusals
// with lstat and access and leave the disk unchanged. Failures end in skip_file, which warns with
// the path and the reason, so a caller only has to handle nullptr or false.
static const char PID_FILE[] = "pid file";
static const char NOT_REGULAR[] = "not a regular file";
static const char SYMBOLIC_LINK[] = "a symbolic link";

static void skip_file(const char* what, const char* path, const char* reason) {
    warn("Skipping %s %s: %s", what, path, reason);
}

// With O_NOFOLLOW a symbolic link fails with ELOOP; a FIFO without a reader, or a
// socket, with ENXIO.
static const char* open_failure(int error) {
    if (error == ELOOP) return SYMBOLIC_LINK;
    if (error == ENXIO || error == EISDIR) return NOT_REGULAR;
    return strerror(error);
}

// Why an existing entry cannot be used as the file, or nullptr when it can.
static const char* unusable_entry(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return SYMBOLIC_LINK;
    if (!S_ISREG(info.st_mode)) return NOT_REGULAR;
    return nullptr;
}

// Gives "/run" for "/run/a.pid", "/" for "/a.pid" and "." for "a.pid"; the slash is kept only when
// it is the root itself.
static void directory_of(const char* path, char* directory, size_t capacity) {
    copy_bounded(directory, path, capacity);
    char* slash = strrchr(directory, '/');
    if (slash == nullptr)
        copy_bounded(directory, ".", capacity);
    else
        slash[slash == directory ? 1 : 0] = '\0';
}

// Named on standard error unless what is nullptr.
static FILE* open_appending(const char* path, const char* what) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (what != nullptr) skip_file(what, path, open_failure(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        if (what != nullptr) skip_file(what, path, NOT_REGULAR);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    FILE* stream = fdopen(fd, "ab");
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        if (what != nullptr) skip_file(what, path, strerror(error));
    }
    return stream;
}

FILE* open_append_file(const char* path, const char* what) { return open_appending(path, what); }

FILE* open_append_file_quietly(const char* path) { return open_appending(path, nullptr); }

// What a real start would meet: the entry itself, else its directory's write access.
static const char* check_path(const char* path, bool needs_directory) {
    struct stat info;
    if (lstat(path, &info) == 0) {
        const char* reason = unusable_entry(info);
        if (reason != nullptr) return reason;
        // Appending needs write access to the existing file itself. The pid file is replaced by a
        // rename, so even when it exists the directory's access decides.
        if (!needs_directory) return access(path, W_OK) == 0 ? nullptr : strerror(errno);
    } else if (errno != ENOENT) {
        return strerror(errno);
    }
    char directory[512];
    directory_of(path, directory, sizeof directory);
    return access(directory, W_OK | X_OK) == 0 ? nullptr : strerror(errno);
}

void check_append_file(const char* path, const char* what) {
    const char* reason = check_path(path, false);
    if (reason != nullptr) skip_file(what, path, reason);
}

// The folder the unit's RuntimeDirectory= makes while the service runs.
static const char SERVICE_RUNTIME_FOLDER[] = "/run/qel";

static bool missing_folder(const char* path, const char* directory) {
    struct stat info;
    if (lstat(path, &info) == 0 || errno != ENOENT) return false;
    return stat(directory, &info) != 0 && errno == ENOENT;
}

// A folder that does not exist yet is a note, not a fault: the service makes its own.
void check_pid_file(const char* path) {
    const char* reason = check_path(path, true);
    if (reason == nullptr) return;
    char directory[512];
    directory_of(path, directory, sizeof directory);
    if (!missing_folder(path, directory)) {
        skip_file(PID_FILE, path, reason);
        return;
    }
    if (strcmp(directory, SERVICE_RUNTIME_FOLDER) == 0)
        warn("Note: pid file %s: the folder %s will be created by the service", path, directory);
    else
        warn("Note: pid file %s: the folder %s does not exist: a start writes no pid file", path,
             directory);
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0644.
static mode_t creation_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool replace_pid_file(const char* path, int pid) {
    struct stat info;
    if (lstat(path, &info) == 0 && unusable_entry(info) != nullptr) {
        skip_file(PID_FILE, path, unusable_entry(info));
        return false;
    }
    // A short name beside it: the pid file's own name may already be as long as
    // the file system allows.
    char temporary[512];
    directory_of(path, temporary, sizeof temporary);
    size_t used = strlen(temporary);
    // The separator is left out when the directory already ends in a slash, as "/" does. Being in
    // the same directory keeps the later rename within one file system.
    format_bounded(temporary + used, sizeof temporary - used, "%s.qel-pid.XXXXXX",
                   temporary[used - 1] == '/' ? "" : "/");
    int fd = mkstemp(temporary);
    if (fd < 0) {
        skip_file(PID_FILE, path, strerror(errno));
        return false;
    }
    char text[16];
    int length = format_bounded(text, sizeof text, "%i\n", pid);
    // mkstemp creates the file with mode 0600, so it is given the mode an ordinary new file would
    // have.
    bool written = fchmod(fd, creation_mode()) == 0 && write(fd, text, size_t(length)) == length;
    int error = written ? 0 : errno;
    // A failed close counts as a failed write, but an earlier error is kept as the one to report.
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    // The rename comes after the content is written and closed, so a reader of path finds the old
    // file or the complete new one.
    if (written && rename(temporary, path) != 0) {
        written = false;
        error = errno;
    }
    if (written) return true;
    // Reached only on failure, when the temporary file would otherwise stay behind.
    unlink(temporary);
    skip_file(PID_FILE, path, strerror(error));
    return false;
}
