// SPDX-License-Identifier: MIT
// Each workload family's entry points: what a round runs on a relay, and the tables
// of the report.
#pragma once
#include "harness.h"

// Plain
bool run_round_trips(Relay* relay, int count);
bool run_busy_links(Relay* relay);
bool run_many_links(Relay* relay);
// The size is a long long, so a transfer of 3,000,000,000 bytes still fits where int has 32 bits.
bool run_upload(Relay* relay, long long bytes);
bool run_download(Relay* relay, long long bytes);
bool run_setup(Relay* relay);
bool run_memory(Relay* relay);
bool run_cycles(Relay* relay);
bool run_cap_setup(Relay* relay);
// The tables take the relays as const, while a run gets a mutable Relay pointer: a table can read
// a Relay's fields but not change them through this reference.
std::string results_table(const std::vector<Relay>& relays);
bool run_small_window(Relay* relay);
std::string targets_table(const std::vector<Relay>& relays);
std::string cycles_table(const std::vector<Relay>& relays);
std::string cap_table(const std::vector<Relay>& relays);
// Unlike the tables, which return their text, this gives the caller no result to test.
void write_chart_data(const std::vector<Relay>& relays, const std::string& out_dir,
                      const std::string& png);

// TLS
bool run_tls_round_trips(Relay* relay, Path path, int count);
// The caller picks the path, so covering two paths takes two calls.
bool run_tls_busy_links(Relay* relay, Path path);
bool run_handshakes(Relay* relay);
bool run_tls_memory(Relay* relay);
bool run_tls_behind(Relay* relay);
std::string tls_results_table(const std::vector<Relay>& relays);
std::string tls_targets_table(const std::vector<Relay>& relays);
std::string behind_table(const std::vector<Relay>& relays);

// Handshake floods
bool run_handshake_flood(Relay* relay);
// Only the relay is passed: the caller sets no count or size here.
bool run_handshake_storm(Relay* relay);
bool run_hello_burst(Relay* relay);
std::string flood_table(const std::vector<Relay>& relays);
std::string storm_table(const std::vector<Relay>& relays);
std::string burst_table(const std::vector<Relay>& relays);

// Upgrade
bool run_upgrade(Relay* relay);
// One call takes the whole vector, whereas run_upgrade takes a single relay.
std::string upgrade_table(const std::vector<Relay>& relays);
