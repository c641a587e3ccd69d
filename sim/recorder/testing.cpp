/*
 * Prepares the configuration files, then drives sarvik, sim-record and caldimo in turn to produce
 * a recording folder and a description of it. The clip list is not read from the card but parsed
 * from what sim-record prints, so that output format is a contract between the two. make_folder
 * fixes the order of the steps and shares one deadline among them; the first step that fails ends
 * the sequence, though a sarvik that has started is still stopped.
 */
#include "sim/recorder/testing.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace bwc::sim::recorder {

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error code from creating the directories is dropped, because without the directory the open
// fails too and the check after flush reports it. An existing file would be truncated, so callers
// test for it first.
Status write_new(const std::string& path, const std::string& content)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out.flush()) return failf("cannot write '%s'", path.c_str());
    return {};
}

} // namespace

Status enable_audit_trail()
{
    if (!fs::exists(kFeaturesFile)) return write_new(kFeaturesFile, R"({"features": ["AUDIT_TRAIL_RECORDING"]})");
    // The quotes are part of the search, so a longer feature name that merely contains this one
    // does not match.
    if (slurp(kFeaturesFile).find("\"AUDIT_TRAIL_RECORDING\"") == std::string::npos)
        return failf("'%s' exists without \"AUDIT_TRAIL_RECORDING\": no audit rows would be stored", kFeaturesFile);
    return {};
}

Status write_user_file(const std::string& internal, const std::string& external, const std::string& shown)
{
    // An existing file is kept as it is, without comparing it with the arguments.
    if (fs::exists(kUserFile)) return {};
    return write_new(kUserFile, internal + "\n" + external + "\n" + shown);
}

Result<std::unique_ptr<harness::Process>> start_sarvik(harness::Millis timeout)
{
    auto p = harness::Process::start({.argv = {"/usr/bin/sarvik"}});
    if (!p) return fail(p.error());
    // Printed once the event-bus subscriptions and the trigger subscription are in place.
    if (auto l = (*p)->wait_for_line("GPS fix minimum age", timeout); !l)
        return failf("sarvik did not start: %s", l.error().message().c_str());
    return std::move(*p);
}

Result<Folder> record(const FolderSpec& spec, harness::Millis timeout)
{
    std::vector<std::string> argv = {kSimRecord, "--recordings", std::to_string(spec.recordings)};
    if (!spec.size.empty()) argv.insert(argv.end(), {"--size", spec.size});
    if (!spec.audit_user.empty()) argv.insert(argv.end(), {"--audit-user", spec.audit_user});
    if (!spec.fix.empty()) argv.insert(argv.end(), {"--fix", spec.fix});
    argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
    auto r = harness::run({.argv = argv}, timeout);
    if (!r) return fail(r.error());
    Folder f;
    f.sim_record_output = r->out() + r->err();
    if (!r->status.success())
        return failf("sim-record ended with %s:\n%s", r->status.describe().c_str(), f.sim_record_output.c_str());
    // The path may contain spaces, since the match runs on to the bytes= field that ends the line.
    const std::regex line(R"(recording (\d+) id=(\S+) group=(\S+) clip=(.+) bytes=(\d+)$)");
    std::istringstream in(r->out());
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        MadeClip c{static_cast<unsigned>(std::stoul(m[1])), m[2], m[3], m[4], std::stoull(m[5])};
        // Clips of one recording must come on neighbouring lines: ids A, A, B, B give two
        // recordings and four clips, while A, B, A would count three and fail the check below.
        if (f.recording_ids.empty() || f.recording_ids.back() != c.id) f.recording_ids.push_back(c.id);
        f.clips.push_back(std::move(c));
    }
    if (f.recording_ids.size() != spec.recordings)
        return failf("sim-record reported %zu of %u recordings:\n%s", f.recording_ids.size(), spec.recordings,
                     f.sim_record_output.c_str());
    return f;
}

// A non-zero exit of caldimo is not turned into an error here; the caller has to look at the
// status.
Result<harness::RunResult> run_caldimo(harness::Millis timeout)
{
    return harness::run({.argv = {"/usr/bin/caldimo", "-u", kUserFile}}, timeout);
}

Result<Folder> make_folder(const FolderSpec& spec)
{
    const auto end = std::chrono::steady_clock::now() + spec.timeout;
    // With 100 s of a 280 s limit used, the next step gets 180 s. It gets at least 1 s even after
    // the deadline, so the whole can run slightly over.
    auto left = [&] {
        return std::max(harness::Millis(1000), std::chrono::duration_cast<harness::Millis>(end - std::chrono::steady_clock::now()));
    };
    // Done before sarvik starts, so a failure here returns with no process to stop.
    if (!spec.audit_user.empty()) {
        if (auto st = enable_audit_trail(); !st) return fail(st.error());
        if (auto st = write_user_file(spec.audit_user, spec.external_user, spec.shown_user); !st) return fail(st.error());
    }
    auto sarvik = start_sarvik();
    if (!sarvik) return fail(sarvik.error());
    auto folder = record(spec, left());
    // The reboot into the docked state stops the database daemon; it backs up on the way out.
    const auto stopped = (*sarvik)->terminate(harness::Millis(10000));
    // Checked after the stop so that a failed recording does not skip it; the recording's error
    // takes precedence over a bad exit of sarvik.
    if (!folder) return folder;
    if (!stopped.success()) return failf("sarvik ended with %s:\n%s", stopped.describe().c_str(), (*sarvik)->tail(20).c_str());
    if (!spec.audit_user.empty()) {
        auto c = run_caldimo(left());
        if (!c) return fail(c.error());
        folder->caldimo_output = c->out() + c->err();
        if (!c->status.success())
            return failf("caldimo ended with %s:\n%s", c->status.describe().c_str(), folder->caldimo_output.c_str());
    }
    return folder;
}

} // namespace bwc::sim::recorder
