// The WLAN link daemon after its command line: the link state fed by the netlink and supplicant
// monitors, one exclusive worker for the jobs (WPS start, report, scan), the status script, the
// bus service com.norv.WlanManager, the 60 s rescan while there is no link and the stop check.
#pragma once

#include "companion/nestavo/link_state.h"

#include <glib.h>

#include <csignal>
#include <string>

namespace nestavo {

struct DaemonOptions {
    std::string interface = "eth0";
    std::string script = "/usr/sbin/wlan_status_update.sh";
    std::string wpa_socket; // required
};

struct DaemonTiming {
    guint rescan_ms = 60000;
    guint stop_check_ms = 1000;
    guint wps_timeout_ms = 120000;
};

inline constexpr size_t kMaxInterfaceName = 15;
// The status command "<script> <interface> <link|nolink>" must fit this.
inline constexpr size_t kMaxUpdateCommand = 255;

// The stop request of the signal handlers: the signal number, 0 while none is pending.
extern volatile std::sig_atomic_t g_stop_signal;

// Checks the options the daemon cannot run with; the message to log, or "" when fine.
std::string check_options(const DaemonOptions& options);

// Runs the daemon's start-up (after daemonising), its loop until a stop, and its shutdown on the
// calling thread. Returns the exit status (1 for a failed start, 0 after a stop).
int run_daemon(const DaemonOptions& options, const DaemonTiming& timing = {});

} // namespace nestavo
