// SPDX-License-Identifier: MIT
// The peer's receive window, from the kernel's own view of the connection. Apart
// from net.cpp: the kernel's tcp_info names the window, the C library's does not,
// and the two headers cannot meet in one file.
#include "util/net.h"

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool net_window_below_segment(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // An older kernel fills less: no window known, nothing changes.
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return false;
    return info.tcpi_snd_wnd < info.tcpi_snd_mss;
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
