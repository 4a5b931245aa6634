// SPDX-License-Identifier: MIT
// The peer's receive window, from the kernel's own view of the connection. Apart
// from net.cpp: the kernel's tcp_info names the window, the C library's does not,
// and the two headers cannot meet in one file.
#include "util/net.h"

#include <cstddef>
#include <cstdint>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

NetWindow net_window(int socket) {
    NetWindow known{};
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return known;
    // An older kernel fills less.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return known;
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0) return known;
    known.window = info.tcpi_snd_wnd;
    known.segment = info.tcpi_snd_mss;
    known.queued = queued;
    known.acked = static_cast<int64_t>(info.tcpi_bytes_acked);
    return known;
}

int net_unsent_bytes(int socket) {
    int unsent = 0;
    return ioctl(socket, SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

void net_keep_unsent_small(int socket, bool small) {
    // Unset, the kernel keeps as much unsent as the send buffer holds.
    int unsent = small ? NET_SMALL_UNSENT : -1;
    setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}
