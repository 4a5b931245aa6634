// SPDX-License-Identifier: MIT
// Fuzz target for the config reader: the input is a configuration file.
//
// L and I lines open their paths for appending, so the target works in a temporary
// directory of its own and turns every '/' of the input into '_': each path then
// names a file in that directory, and nothing outside it is created or opened.
#define FUZZ_TARGET_NAME "config_fuzz"
#include "fuzz_checks.h"
#include "startup/config_reader.h"
#include "startup/warnings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// A tmpfs when there is one: every run creates and deletes files.
static const char* const work_parents[] = {"/dev/shm", "/tmp"};
static char work_dir[64];
static const char input_name[] = "input.cfg";
static char input_path[sizeof work_dir + sizeof input_name];

// Deletes what L and I lines created; those are plain files, never directories.
static void clear_work_dir(bool keep_input) {
    DIR* dir = opendir(work_dir);
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (keep_input && strcmp(name, input_name) == 0) continue;
        unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

static void remove_work_dir() {
    clear_work_dir(false);
    rmdir(work_dir);
}

static bool terminated(const char* text) { return memchr(text, '\0', CONFIG_TEXT_SIZE) != nullptr; }

static void check_record(const ProxyConfig* config, int result) {
    REQUIRE(result == 0 || result == 2 || result == 255);
    REQUIRE(config->conn_port >= 1025 && config->conn_port <= 65534);
    REQUIRE(config->has_vhosts == 0 || config->has_vhosts == 1);
    REQUIRE(config->logging == 0 || config->logging == 1);
    REQUIRE(config->password_required == 0 || config->password_required == 1);
    REQUIRE(config->has_vhosts == 1 || config->vhosts.next == nullptr);
    REQUIRE(terminated(config->pid_path) && terminated(config->client_password));
    REQUIRE(terminated(config->default_vhost) && terminated(config->supervisor_password));
    for (const VhostEntry* entry = &config->vhosts; entry != nullptr; entry = entry->next)
        REQUIRE(terminated(entry->name));
}

// What the process would keep until its end: later vhost entries and the log stream.
static void release_record(ProxyConfig* config) {
    VhostEntry* entry = config->vhosts.next;
    while (entry != nullptr) {
        VhostEntry* next = entry->next;
        free(entry);
        entry = next;
    }
    config->vhosts.next = nullptr;
    if (config->log_stream != nullptr) fclose(config->log_stream);
    config->log_stream = nullptr;
}

static void read_once(bool fail_allocations) {
    ProxyConfig config;
    set_config_defaults(&config);
    config_fail_allocations = fail_allocations;
    int result = read_config(input_path, &config);
    config_fail_allocations = false;
    check_record(&config, result);
    release_record(&config);
}

// Entries of the work directory other than the input file.
static int files_besides_input() {
    DIR* dir = opendir(work_dir);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, input_name) != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

// As for --check: the same record, and no L or I file opened or created.
static void read_checking_only() {
    ProxyConfig config;
    set_config_defaults(&config);
    config_check_only = true;
    int result = read_config(input_path, &config);
    config_check_only = false;
    check_record(&config, result);
    REQUIRE(config.log_stream == nullptr && config.logging == 0);
    REQUIRE(files_besides_input() == 0);
    release_record(&config);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bool made = false;
    for (const char* parent : work_parents) {
        snprintf(work_dir, sizeof work_dir, "%s/qel-config-fuzz-XXXXXX", parent);
        if (mkdtemp(work_dir) != nullptr) {
            made = true;
            break;
        }
    }
    if (!made || chdir(work_dir) != 0) {
        perror("config_fuzz: temporary directory");
        exit(1);
    }
    snprintf(input_path, sizeof input_path, "%s/%s", work_dir, input_name);
    atexit(remove_work_dir);
    // The reader reports faulty lines on stdout and warns on stderr; thousands of runs a
    // second would flood both, and libFuzzer reports on stderr.
    if (freopen("/dev/null", "w", stdout) == nullptr) exit(1);
    warning_stream = fopen("/dev/null", "w");
    if (warning_stream == nullptr) exit(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int free_before = lowest_free_descriptor();
    char* text = static_cast<char*>(malloc(size + 1));
    REQUIRE(text != nullptr);
    for (size_t i = 0; i < size; ++i)
        text[i] = data[i] == '/' ? '_' : static_cast<char>(data[i]);
    FILE* file = fopen(input_path, "wb");
    REQUIRE(file != nullptr && fwrite(text, 1, size, file) == size);
    fclose(file);
    free(text);

    read_checking_only();
    read_once(false);
    // Again with the second vhost entry failing to allocate: the reader stops early.
    read_once(true);

    clear_work_dir(true);
    REQUIRE(lowest_free_descriptor() == free_before);
    return 0;
}
