#include "controller/quenlo/quenlo.h"

#include "base/dbus.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace bwc::quenlo {

namespace {
constexpr uint16_t kEvKey = 1;
constexpr uint16_t kKeyEnter = 28;
constexpr uint16_t kKeyLeftShift = 42;
constexpr uint16_t kKeyRightShift = 54;
constexpr size_t kRecordSize = 24;
} // namespace

std::optional<char> KeyChar(uint16_t code)
{
    if (code >= 2 && code <= 10) return static_cast<char>('1' + (code - 2));
    switch (code) {
    case 11: return '0';
    case 30: return 'a';
    case 48: return 'b';
    case 46: return 'c';
    case 32: return 'd';
    case 18: return 'e';
    case 33: return 'f';
    default: return std::nullopt;
    }
}

Result<int> openUsbRFIDReaderDevice(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("open %s: %s", path, std::strerror(errno));
    return fd;
}

bool RFIDReader::Scan()
{
    buffer.clear();
    overflow_ = false;
    err.clear();
    for (;;) {
        unsigned char rec[kRecordSize];
        size_t got = 0;
        while (got < kRecordSize) {
            ssize_t n = ::read(dev, rec + got, kRecordSize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n == 0 ? std::string("read ") + kDevicePath + ": EOF"
                             : std::string("read ") + kDevicePath + ": " + std::strerror(errno);
                return false;
            }
            got += static_cast<size_t>(n);
        }
        uint16_t type, code;
        int32_t value;
        std::memcpy(&type, rec + 16, 2);
        std::memcpy(&code, rec + 18, 2);
        std::memcpy(&value, rec + 20, 4);
        if (!handleEvent(type, code, value)) continue;
        if (!overflow_) return true;
        log_.Warning("Tag longer than %d characters dropped", static_cast<int>(kMaxTagLength));
        buffer.clear();
        overflow_ = false;
    }
}

bool RFIDReader::handleEvent(uint16_t type, uint16_t code, int32_t value)
{
    if (type != kEvKey) return false;
    if (code == kKeyLeftShift || code == kKeyRightShift) {
        if (value == 1) shiftPressed = true;
        else if (value == 0) shiftPressed = false;
        return false;
    }
    if (value != 1) return false; // releases and auto-repeat
    if (code == kKeyEnter) return true;
    auto c = KeyChar(code);
    if (!c) {
        log_.Warning("Error reading key code: %v", strprintf("Key code not recognized: %d", code));
        return false;
    }
    if (buffer.size() >= kMaxTagLength) {
        overflow_ = true;
        return false;
    }
    buffer.push_back(shiftPressed ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c);
    return false;
}

Status DeviceManagerClient::SendTag(const std::string& tag)
{
    json_t* req = json_pack("{s:s}", "Tag", tag.c_str());
    char* text = req ? json_dumps(req, JSON_COMPACT) : nullptr;
    json_decref(req);
    if (!text) return fail("encode tag request");
    std::string request(text);
    free(text);
    auto r = dbus::call(conn_.get(), bus_name_.c_str(), obj.c_str(), iface.c_str(), "Tag",
                        g_variant_new("(s)", request.c_str()), "(s)", timeout_ms_);
    if (!r) return fail(r.error());
    const char* reply = nullptr;
    g_variant_get(r->get(), "(&s)", &reply);
    json_error_t jerr;
    json_t* resp = json_loads(reply, JSON_DECODE_ANY, &jerr);
    if (!resp) return failf("decode reply: %s", jerr.text);
    Status out;
    if (json_is_object(resp)) {
        json_t* e = json_object_get(resp, "Error");
        if (e && json_is_string(e)) out = fail(json_string_value(e));
        else if (e && !json_is_null(e)) out = fail("decode reply: \"Error\" is neither null nor a text");
    } else if (!json_is_null(resp)) {
        out = fail("decode reply: not a JSON object");
    }
    json_decref(resp);
    return out;
}

Result<std::unique_ptr<DeviceManagerClient>> NewDeviceManagerClient(const std::string& bus_name,
                                                                    const std::string& iface,
                                                                    const std::string& path)
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    return std::make_unique<DeviceManagerClient>(bus->get(), bus_name, iface, path);
}

} // namespace bwc::quenlo
