// SPDX-License-Identifier: MIT
#include "startup/reload.h"

#include "settings/activity_log.h"
#include "startup/config_reader.h"
#include "startup/exit_codes.h"
#include "startup/log_reopen.h"
#include "startup/tls_settings.h"
#include "startup/warnings.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include <cstring>

// Reloads the configuration without touching the running record until the new one has been read
// and checked in full. reload_config reads into a separate record; on failure it reports the
// reason and keeps the running settings, and on success it warns about listeners that cannot
// change, then moves the rest over through the take_ functions. Those hand over heap entries, the
// log stream and TLS contexts by clearing the source pointer, so that the cleanup at the end frees
// only what was not taken.
static void read_failure(int result, char* reason, size_t capacity) {
    if (result == EXIT_CONFIG_MISSING)
        copy_bounded(reason, "not found", capacity);
    else if (result == EXIT_FATAL)
        copy_bounded(reason, "out of memory", capacity);
    else
        describe_incomplete(reason, capacity);
}

// The message is built once in the shared log_buffer for both outputs. It is passed to warn
// through "%s" because a percent sign in the path or reason would otherwise be read as a format.
static void report_failure(const ProxyConfig* running, const char* reason) {
    format_bounded(log_buffer, sizeof log_buffer,
                   "Reload of %s failed (%s): the running configuration is kept", config_path,
                   reason);
    warn("%s", log_buffer);
    log_event(running, log_buffer);
}

static void name_port(unsigned port, char* text, size_t capacity) {
    if (port == 0)
        copy_bounded(text, "none", capacity);
    else
        format_bounded(text, capacity, "%u", port);
}

// Silent when both agree. A port of 0 reads as "none": running 0 with 6697 in the file warns that
// the port stays none and the file says 6697.
static void keep_port(const char* what, unsigned running, unsigned in_file) {
    if (running == in_file) return;
    char kept[16], asked[16];
    name_port(running, kept, sizeof kept);
    name_port(in_file, asked, sizeof asked);
    warn("Reload: the %s stays %s until a restart (the file says %s)", what, kept, asked);
}

// The listening sockets stay as they were opened.
void keep_listeners(const ProxyConfig* running, const ProxyConfig* fresh) {
    keep_port("D port", running->daemon_port, fresh->daemon_port);
    keep_port("T port", running->tls_port, fresh->tls_port);
    keep_port("O port", running->metrics_port, fresh->metrics_port);
    keep_port("N port", running->ident_port, fresh->ident_port);
    if (strcmp(running->listen_address, fresh->listen_address) == 0) return;
    const char* kept = running->listen_address[0] != '\0' ? running->listen_address : "none";
    const char* asked = fresh->listen_address[0] != '\0' ? fresh->listen_address : "none";
    warn("Reload: the B address stays %s until a restart (the file says %s)", kept, asked);
}

// The first entry lives in the record, the rest on the heap; nothing outside a
// handler's call holds on to an entry.
static void take_vhosts(ProxyConfig* running, ProxyConfig* fresh) {
    free_vhosts(running->vhosts.next);
    // Copies the first entry together with its next pointer, so the heap entries now belong to the
    // running record. The old chain must be freed before this, while it can still be reached.
    running->vhosts = fresh->vhosts;
    running->has_vhosts = fresh->has_vhosts;
    // Without this both records would own the same chain, and freeing one would leave the other
    // with dangling entries.
    fresh->vhosts.next = nullptr;
}

// No line is being written between two events: the old stream is closed only now.
static void take_log(ProxyConfig* running, ProxyConfig* fresh) {
    FILE* old = running->log_stream;
    running->log_stream = fresh->log_stream;
    running->logging = fresh->logging;
    // The stream now belongs to the running record, so the fresh one must not keep it for
    // free_config.
    fresh->log_stream = nullptr;
    if (old != nullptr && old != running->log_stream) fclose(old);
}

// A certificate is taken only for the TLS port that is open; sessions keep theirs.
static void take_tls(ProxyConfig* running, const ProxyConfig* fresh, PreparedTls* prepared) {
    copy_bounded(running->extra_ca_file, fresh->extra_ca_file, CONFIG_TEXT_SIZE);
    // The client context is taken whatever the T port says; the early return below concerns the
    // server side only.
    tls_use_client_context(prepared->client);
    prepared->client = nullptr;
    // With TLS off on either side the running certificate paths stay, and the prepared server
    // context is left for discard_prepared_tls.
    if (running->tls_port == 0 || fresh->tls_port == 0) return;
    copy_bounded(running->tls_cert_file, fresh->tls_cert_file, CONFIG_TEXT_SIZE);
    copy_bounded(running->tls_key_file, fresh->tls_key_file, CONFIG_TEXT_SIZE);
    tls_use_server_context(prepared->server);
    prepared->server = nullptr;
}

// Ports and the listening address are left out on purpose: they belong to sockets that stay open,
// and keep_listeners has already warned of differences.
static void take_settings(ProxyConfig* running, ProxyConfig* fresh) {
    running->max_users = fresh->max_users;
    copy_bounded(running->client_password, fresh->client_password, CONFIG_TEXT_SIZE);
    running->password_required = fresh->password_required;
    copy_bounded(running->supervisor_password, fresh->supervisor_password, CONFIG_TEXT_SIZE);
    running->conn_port = fresh->conn_port;
    running->pace_connects = fresh->pace_connects;
    running->pace_seconds = fresh->pace_seconds;
    running->pace_cooldown = fresh->pace_cooldown;
    copy_bounded(running->default_vhost, fresh->default_vhost, CONFIG_TEXT_SIZE);
    take_vhosts(running, fresh);
    take_log(running, fresh);
    // Trust in a balancer is judged at each accept: the next connection sees the change.
    memcpy(running->balancers, fresh->balancers, sizeof running->balancers);
    running->balancer_count = fresh->balancer_count;
}

void reload_config(ProxyConfig* running) {
    ProxyConfig fresh;
    // Order gives precedence: defaults first, then the environment, then the file. A setting
    // removed from the file therefore falls back to its default instead of keeping the running
    // value.
    set_config_defaults(&fresh);
    apply_environment(&fresh);
    config_report_stream = warning_stream != nullptr ? warning_stream : stderr;
    int result = read_config(config_path, &fresh);
    // Set back at once, so the redirection covers this read alone.
    config_report_stream = nullptr;
    PreparedTls prepared = {nullptr, nullptr};
    char reason[600];
    if (result == 0) {
        result = check_tls_and_address(&fresh, &prepared, reason, sizeof reason);
    } else {
        read_failure(result, reason, sizeof reason);
    }
    if (result != 0) {
        free_config(&fresh);
        // A rotated log is let go all the same; the failure is the new log's first line.
        reopen_log(running);
        report_failure(running, reason);
        return;
    }
    keep_listeners(running, &fresh);
    take_settings(running, &fresh);
    // Done only after success, because the reader's path belongs to the record read last. After a
    // failed reload the running log must keep its own path, which reopen_log uses above.
    keep_reader_log_path(running);
    take_tls(running, &fresh, &prepared);
    // Comes after take_tls, which has cleared the pointers it handed over; what is still set was
    // not taken.
    discard_prepared_tls(&prepared);
    free_config(&fresh);
    format_bounded(log_buffer, sizeof log_buffer, "Config file %s reloaded", config_path);
    log_event(running, log_buffer);
}
