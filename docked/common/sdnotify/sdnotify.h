// Readiness notification to the service manager: "READY=1" sent once as a datagram to the socket
// named by NOTIFY_SOCKET.
#pragma once

namespace bwc::sdnotify {

// Sends the seven bytes "READY=1" (no line end) when NOTIFY_SOCKET is set and not empty; true when
// there is nothing to notify or the datagram went out, false when the socket cannot be reached.
bool systemdNotifyReady();

} // namespace bwc::sdnotify
