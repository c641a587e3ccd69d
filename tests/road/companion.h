// The road of a companion-app access with the installed programs: the docked session takes the
// companion-app configuration and the access level from sim-controller, the dock switch opens and
// the camera reboots into operation, the test plays systemd (the default-target link stamped with
// the undocking time, sarvik, the DHCP host tolvend with morrant, lumbrin from its unit's command
// line), the top and side keys switch on Apache, the access point and the DHCP server, and a phone
// in a network namespace of its own takes a lease over "wlan0" and talks to the camera with curl.
//
// This kernel has no wireless stack: "wlan0" is one end of a veth pair whose other end ("phone0")
// lies in the phone's namespace, and the access point's radio state is simulated behind libcarnow
// by sim-platform's network service.
#pragma once

#include "companion/lumbrin/tests/web_bed.h"
#include "sim/controller/phone_road.h"
#include "tests/road/road.h"

#include <jansson.h>

#include <string>
#include <vector>

namespace bwc::road {

using phone::kCameraAddress;
using phone::kLdxAccess;
using phone::kLdxConfig;
using phone::kLdxStatus;
using phone::kPhoneNs;

using PhoneReply = lumbrin::webbed::Http;


class CompanionRoad : public Road {
protected:
    CompanionRoad();
    void SetUp() override;
    void TearDown() override;

    // The companion-app configuration the controller pushes: the camera's server certificate, the
    // access point, one pairing request (token 0x1001, PIN "Ab12cd") for phone 0.
    std::string cfg_text;
    // Docked through the road, the configuration and access level 2 pushed on the session; the
    // docked session wrote them under /etc/ldx.
    void dock_and_push();
    // The dock switch opens under the dock tool: state 2 asked of ranfel, the reboot recorded,
    // the docked programs ended.
    void undock();
    // After the reboot: the default-target link stamped `age_s` seconds ago, "wlan0" and the
    // phone's namespace, sarvik, tolvend, then lumbrin from its unit's command line.
    void boot_operation(int64_t age_s);
    // Top and side through the key device; waits for the access point.
    void switch_on();
    // A lease for the phone from the DHCP server: its address.
    std::string phone_lease();
    // A call from the phone's namespace; `phone` < 0: without certificate.
    PhoneReply phone(const std::string& path, const std::string& body, int phone = 0,
                     const std::vector<std::string>& headers = {}, const std::string& out_file = "");
    // SIGTERM; lumbrin's exit status.
    int stop_lumbrin();
    // The status file's entry of the phone's connection: its PairingResult, -1 when none.
    int status_result(const std::string& text);
    // The LED states in force at the simulated LED controller.
    bool led(const std::string& state) { return led_on(state); }

    std::unique_ptr<harness::Process> sarvik, tolvend, lumbrin;
};

} // namespace bwc::road
