#include "upload/velmar/tests/media.h"
#include "upload/common/tests/testutil.h"

#include <cstdio>
#include <regex>
#include <sstream>

namespace velmar::test {

std::string quote(const std::string& s) { return upload::test::shell_quote(s); }

int sh(const std::string& cmd, std::string* out) { return upload::test::run(cmd, out); }

bool make_mkv(const std::string& path, const ClipSpec& s)
{
    int frames = s.seconds * 10;
    std::ostringstream cmd;
    cmd << "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=" << frames << " pattern=" << s.pattern
        << " ! video/x-raw,width=" << s.width << ",height=" << s.height
        << ",framerate=10/1 ! openh264enc bitrate=" << s.bitrate << " ! h264parse ! queue ! matroskamux name=m ! filesink location=" << quote(path);
    if (s.audio)
        cmd << " audiotestsrc num-buffers=" << frames
            << " samplesperbuffer=4800 ! audio/x-raw,rate=48000 ! opusenc ! queue ! m.";
    cmd << " >/dev/null 2>&1";
    return sh(cmd.str()) == 0;
}

Discovered discover(const std::string& path)
{
    Discovered d;
    if (sh("timeout 30 gst-discoverer-1.0 " + quote(path) + " 2>&1", &d.text) != 0) return d;
    std::smatch m;
    if (std::regex_search(d.text, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))")))
        d.duration = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
    if (std::regex_search(d.text, m, std::regex(R"(container #\d+: ([^\n]+))"))) d.container = m[1];
    std::regex stream(R"((video|audio|subtitles) #\d+: ([^\n]+))");
    for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), stream); it != std::sregex_iterator(); ++it)
        d.streams.push_back((*it)[1].str() + ": " + (*it)[2].str());
    d.ok = d.duration > 0 && !d.streams.empty();
    return d;
}

} // namespace velmar::test
