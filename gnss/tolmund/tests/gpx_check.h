// Reads a GPX file back with tools that are not ours: xmllint (well-formed), gpsbabel and
// python3-gpxpy (Debian's). Returns the points gpxpy saw, so tests compare them with the fixes.
#pragma once

#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tolmund::testing {

struct ReadPoint {
    int track;
    long long time;
    std::string lat, lon, ele, fix;
    bool operator==(const ReadPoint&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ReadPoint& p)
{
    return os << p.track << " " << p.time << " " << p.lat << " " << p.lon << " " << p.ele << " " << p.fix;
}

// Every track point of the file as gpxpy reads it; ADD_FAILUREs when one of the tools refuses
// the file or gpsbabel counts other points.
inline std::vector<ReadPoint> read_outside(const std::string& path)
{
    using namespace std::chrono_literals;
    namespace h = bwc::harness;
    std::vector<ReadPoint> points;
    auto lint = h::run({.argv = {"xmllint", "--noout", path}, .echo = false}, 10s);
    if (!lint || !lint->status.success()) {
        ADD_FAILURE() << "xmllint refuses " << path << ": " << (lint ? lint->err() : lint.error().message());
        return points;
    }
    auto py = h::run({.argv = {"/usr/bin/python3", "-c", R"py(
import sys, gpxpy
g = gpxpy.parse(open(sys.argv[1]))
for i, t in enumerate(g.tracks):
    if len(t.segments) != 1:
        sys.exit("track %d has %d segments" % (i, len(t.segments)))
    for p in t.segments[0].points:
        ele = "none" if p.elevation is None else "%.6f" % p.elevation
        print(i, int(p.time.timestamp()), "%.6f" % p.latitude, "%.6f" % p.longitude, ele,
              p.type_of_gpx_fix or "none")
print("tracks", len(g.tracks))
)py", path}, .echo = false}, 20s);
    if (!py || !py->status.success()) {
        ADD_FAILURE() << "gpxpy refuses " << path << ": " << (py ? py->err() : py.error().message());
        return points;
    }
    std::istringstream in(py->out());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tracks", 0) == 0) continue;
        std::istringstream ls(line);
        ReadPoint p;
        ls >> p.track >> p.time >> p.lat >> p.lon >> p.ele >> p.fix;
        points.push_back(p);
    }
    auto babel = h::run({.argv = {"gpsbabel", "-t", "-i", "gpx", "-f", path, "-o", "unicsv", "-F", "-"},
                         .echo = false},
                        20s);
    if (!babel || !babel->status.success()) {
        ADD_FAILURE() << "gpsbabel refuses " << path << ": " << (babel ? babel->err() : babel.error().message());
        return points;
    }
    // A header line, then one line per point.
    size_t rows = 0;
    for (const auto& l : babel->lines)
        if (l.stream == h::Stream::Out && !l.text.empty()) rows++;
    if (!points.empty()) {
        EXPECT_EQ(rows, points.size() + 1) << babel->out();
    }
    return points;
}

} // namespace tolmund::testing
