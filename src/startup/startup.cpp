// SPDX-License-Identifier: MIT
#include "startup/startup.h"

#include "core/admission.h"
#include "core/client_intake.h"
#include "core/connector.h"
#include "core/event_loop.h"
#include "core/failed_logins.h"
#include "core/handshakes.h"
#include "core/ident_server.h"
#include "core/lists.h"
#include "core/lookups.h"
#include "core/metrics_endpoint.h"
#include "core/password_checks.h"
#include "core/relay.h"
#include "core/signals.h"
#include "core/silent_clients.h"
#include "core/teardown.h"
#include "protocol/protocol.h"
#include "settings/activity_log.h"
#include "startup/command_line.h"
#include "startup/config_reader.h"
#include "startup/exit_codes.h"
#include "startup/hash_password.h"
#include "startup/local_address.h"
#include "startup/log_reopen.h"
#include "startup/reload.h"
#include "startup/safe_files.h"
#include "startup/tls_settings.h"
#include "startup/upgrade.h"
#include "startup/warnings.h"
#include "util/bounded.h"
#include "util/buffers.h"

#include "util/net.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static ProxyConfig startup_config;

static const char PASSWORD_MASK[] = "********";

// Lines for settings the older files never had, only when set, so that the report
// of such a file stays as it was.
static void print_new_settings(const ProxyConfig* config) {
    if (config->listen_address[0] != '\0')
        printf("    Listen address...:%s\n", config->listen_address);
    if (config->tls_port != 0) {
        printf("    TLS port.........:%u\n", config->tls_port);
        printf("    TLS certificate..:%s\n", config->tls_cert_file);
        printf("    TLS key..........:%s\n", config->tls_key_file);
    }
    if (config->extra_ca_file[0] != '\0')
        printf("    Trusted CA file..:%s\n", config->extra_ca_file);
    for (int i = 0; i < config->balancer_count; ++i) {
        char address[ADDRESS_TEXT_SIZE];
        net_format_address(&config->balancers[i].network, address, sizeof address);
        printf("    PROXY header from:%s/%i\n", address, config->balancers[i].prefix);
    }
    if (config->metrics_port != 0)
        printf("    Metrics port.....:%u on %s\n", config->metrics_port,
               config->metrics_address[0] != '\0' ? config->metrics_address : "127.0.0.1 and ::1");
    if (config->ident_port != 0) printf("    Ident port.......:%u\n", config->ident_port);
    if (config->pace_connects != 0)
        printf("    Connect pace.....:%u in %u s, cool-down %u s\n", config->pace_connects,
               config->pace_seconds, config->pace_cooldown);
}

void print_config_report(const ProxyConfig* config) {
    printf("--Configuration:\n");
    printf("    Daemon port......:%u\n", config->daemon_port);
    printf("    Admin password...:%s\n", PASSWORD_MASK);
    printf("    Client password..:%s\n", config->password_required ? PASSWORD_MASK : "-NONE-");
    printf("    Maxusers.........:%u\n", config->max_users);
    printf("    Default conn port:%u\n", config->conn_port);
    printf("    Pid File.........:%s\n", config->pid_path);
    if (config->default_vhost[0] != '\0')
        printf("    Vhost Default....:%s\n", config->default_vhost);
    else
        printf("    Vhost Default....:-SYSTEM DEFAULT-\n");
    if (config->has_vhosts != 0)
        for (const VhostEntry* entry = &config->vhosts; entry != nullptr; entry = entry->next)
            printf("    Vhost entry......:%s\n", entry->name);
    print_new_settings(config);
}

static void set_from_environment(const char* name, int* value) {
    const char* text = getenv(name);
    if (text != nullptr && text[0] != '\0') *value = atoi(text);
}

// Test hooks: tests of the binary shorten its deadlines and name its name servers.
static void apply_test_hooks() {
    set_from_environment("QEL_TEST_CONNECT_DEADLINE_MS", &connect_deadline_ms);
    set_from_environment("QEL_TEST_STALL_DEADLINE_MS", &stall_deadline_ms);
    set_from_environment("QEL_TEST_FORWARD_LOOKUP_MS", &forward_lookup_deadline_ms);
    set_from_environment("QEL_TEST_REVERSE_LOOKUP_MS", &reverse_lookup_deadline_ms);
    set_from_environment("QEL_TEST_TARPIT_MS", &tarpit_ms);
    set_from_environment("QEL_TEST_REGISTRATION_DEADLINE_MS", &registration_deadline_ms);
    set_from_environment("QEL_TEST_BAN_MS", &ban_ms);
    set_from_environment("QEL_TEST_FAILURE_WINDOW_MS", &failure_window_ms);
    set_from_environment("QEL_TEST_PASSWORD_QUEUE_BOUND", &password_queue_bound);
    set_from_environment("QEL_TEST_TLS_HANDSHAKE_DEADLINE_MS", &tls_handshake_deadline_ms);
    set_from_environment("QEL_TEST_TLS_HANDSHAKES", &tls_handshake_limit);
    set_from_environment("QEL_TEST_UPGRADE_CHECK_MS", &upgrade_check_ms);
    set_from_environment("QEL_TEST_SILENT_CLOSE_MS", &silent_close_ms);
    const char* servers = getenv("QEL_TEST_NAME_SERVERS");
    if (servers != nullptr && servers[0] != '\0') lookups_use_servers(servers);
}

static void write_pid_file(const ProxyConfig* config) {
    replace_pid_file(config->pid_path, static_cast<int>(getpid()));
}

static void reload_running_config(int) { reload_config(&startup_config); }

static void reopen_running_log(int) { reopen_log(&startup_config); }

// Every connection closes as DIE closes them, held bytes given their last try; the
// pid file stays, as after any end.
[[noreturn]] static void stop_by_signal(int number) {
    end_upgrade_checks();
    close_every_connection();
    free_retired_records();
    format_bounded(log_buffer, sizeof log_buffer, "QEL stopped by %s",
                   number == SIGINT ? "SIGINT" : "SIGTERM");
    log_event(&startup_config, log_buffer);
    exit(0);
}

static int listen_exit_code(ListenResult result) {
    if (result == LISTEN_NO_SOCKET) return EXIT_SOCKET;
    if (result == LISTEN_NO_BIND) return EXIT_BIND;
    return EXIT_LISTEN;
}

void run_event_loop(ProxyConfig* config) {
    proxy_config = config;
    use_protocol(&client_line_protocol);
    for (;;)
        if (run_turn(-1) < 0) fatal_exit(EXIT_SELECT);
}

static void watch_signals() {
    signals_on_upgrade(upgrade_requested);
    if (!signals_watch(reload_running_config, reopen_running_log, stop_by_signal))
        warn("Cannot watch signals (%s): SIGHUP, SIGUSR1, SIGUSR2, SIGTERM and SIGINT end QEL "
             "at once",
             strerror(errno));
}

static void name_failed_bind(const ProxyConfig* config, unsigned port, const char* reason) {
    const char* address =
        config->listen_address[0] != '\0' ? config->listen_address : "every address";
    warn("Cannot bind to port %u on %s: %s", port, address, reason);
}

// What a start would meet at its bind, asked of the machine's own addresses alone.
static void check_listen_address(const ProxyConfig* config) {
    NetAddress address;
    if (config->listen_address[0] == '\0' || !net_parse_address(config->listen_address, &address))
        return;
    if (address_is_on_this_machine(&address)) return;
    name_failed_bind(config, config->daemon_port, "not an address of this machine");
    fatal_exit(EXIT_BIND);
}

static void open_listeners(ProxyConfig* config) {
    ListenResult result = open_listener(config);
    if (result == LISTEN_OK) return;
    int error = errno;
    // The D port is opened first: when its socket is there, the T port failed.
    if (result == LISTEN_NO_BIND)
        name_failed_bind(config, listener_socket >= 0 ? config->tls_port : config->daemon_port,
                         strerror(error));
    fatal_exit(listen_exit_code(result));
}

// The N port, after the D and T ports: a start without it ends as without them.
static void open_ident_port(ProxyConfig* config) {
    ListenResult result = ident_open(config);
    if (result == LISTEN_OK) return;
    int error = errno;
    if (result == LISTEN_NO_BIND) name_failed_bind(config, config->ident_port, strerror(error));
    fatal_exit(listen_exit_code(result));
}

// The old image's ident port closed at the exec: the new one opens it again, and
// goes on without it rather than end every connection it holds.
static void reopen_ident_port(ProxyConfig* config) {
    if (ident_open(config) == LISTEN_OK) return;
    format_bounded(log_buffer, sizeof log_buffer, "Upgrade: the N port %u cannot be opened: %s",
                   config->ident_port, strerror(errno));
    warn("%s", log_buffer);
    log_event(config, log_buffer);
}

// The new image of an upgrade: what the old one handed over goes on; it never
// exits over a setting while it holds connections.
[[noreturn]] static void take_over(ProxyConfig* config) {
    bool tls_ready = prepare_tls_and_address(config) == 0;
    proxy_config = config;
    use_protocol(&client_line_protocol);
    take_over_connections(config, tls_ready);
    // Scrapes do not cross the exec: the port is opened again.
    open_metrics_listeners(config);
    reopen_ident_port(config);
    watch_signals();
    run_event_loop(config);
}

void run_proxy(int argc, char** argv) {
    // A peer that closes while we send must not end the whole proxy.
    signal(SIGPIPE, SIG_IGN);
    net_raise_descriptor_limit();
    apply_test_hooks();
    invocation_name = argc > 0 ? argv[0] : "qel";
    remember_binary(invocation_name);
    answer_handover_format(argc, argv);
    answer_check_handover(argc, argv);
    int handover = take_over_marker(&argc, argv);
    const char* argument;
    RunMode mode = read_command_line(argc, argv, &argument);
    if (mode == RunMode::HashPassword) hash_password_and_exit();
    // From here a signal waits for the loop, which stops or reloads cleanly.
    if (mode == RunMode::Start) signals_hold();
    copy_bounded(config_path, argument != nullptr ? argument : "qel.cfg", sizeof config_path);
    // The new image of an upgrade keeps the console as the old one left it.
    if (handover < 0) {
        printf("QEL irc proxy version %s\n", QEL_VERSION);
        if (mode == RunMode::Start) printf("Use CTRL+C to end the program.\n");
        printf("--Using conf file %s\n", config_path);
    }

    ProxyConfig* config = &startup_config;
    set_config_defaults(config);
    apply_environment(config);
    config_check_only = mode == RunMode::Check;
    // The new image reads the file as a reload does: faulty lines go to standard error.
    if (handover >= 0) config_report_stream = stderr;
    int result = read_config(config_path, config);
    config_report_stream = nullptr;
    // systemctl reload runs --check first: its journal says what the file lacks.
    if (result == EXIT_CONFIG_INCOMPLETE && mode == RunMode::Check) {
        char missing[300];
        describe_incomplete(missing, sizeof missing);
        warn("%s would not start: %s", config_path, missing);
    }
    if (result != 0) fatal_exit(result);
    keep_reader_log_path(config);
    if (mode == RunMode::Start && handover >= 0 && take_over_listeners(handover, config)) {
        take_over(config);
    }
    print_config_report(config);
    result = prepare_tls_and_address(config);
    if (result != 0) fatal_exit(result);
    if (mode == RunMode::Check) {
        check_listen_address(config);
        end_check(config);
    }
    open_listeners(config);
    open_metrics_listeners(config);
    open_ident_port(config);
    // Whoever reads the console through a pipe sees the report before the loop blocks.
    fflush(stdout);
    write_pid_file(config);
    format_bounded(log_buffer, sizeof log_buffer, "QEL started. pid %i",
                   static_cast<int>(getpid()));
    log_event(config, log_buffer);
    watch_signals();
    run_event_loop(config);
}
