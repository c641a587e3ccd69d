// quenlo: the RFID check-out daemon. Tags typed by the badge reader on "/dev/input/rfid" go to
// the controller's device manager (Tag of com.norv.backenddm.BwcCheckOut); its answer is logged.
// One sequence: read a tag, deliver it, read the next; it has no options and runs until stopped.
#include "controller/quenlo/quenlo.h"

#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "Usage: quenlo\nReads badge tags from %s and hands them to %s for check-out.\n",
                     bwc::quenlo::kDevicePath, bwc::quenlo::kBusName);
        return help ? 0 : 2;
    }
    bwc::logger::Logger log("main:");
    bwc::logger::Logger input("input:");
    auto fd = bwc::quenlo::openUsbRFIDReaderDevice();
    if (!fd) {
        log.Error("Failed to open RFID device: %v", fd.error());
        return 1;
    }
    auto client = bwc::quenlo::NewDeviceManagerClient(bwc::quenlo::kBusName, bwc::quenlo::kInterface,
                                                      bwc::quenlo::kObjectPath);
    if (!client) {
        log.Error("Failed to open dbus connection to backend-dm: %v", client.error());
        return 1;
    }
    bwc::quenlo::RFIDReader reader(*fd, input);
    for (;;) {
        if (reader.Scan()) {
            if (auto st = (*client)->SendTag(reader.Tag()); !st) log.Error("Error sending tag: %v", st.error());
            continue;
        }
        log.Error("Error reading from RFID device: %v", reader.Error());
        std::this_thread::sleep_for(bwc::quenlo::kReadErrorPause);
    }
}
