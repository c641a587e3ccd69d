// The file system in the opened mapping: creation with mkfs.ext4, mounts and the test mount.
#pragma once

#include <glib.h>

#include <ctime>
#include <string>

// Monotonic start and end of a timed step.
struct Timing {
    timespec start{};
    timespec end{};
    bool started = false;
    bool ended = false;
    void begin();
    void finish();
    // Elapsed seconds as "%ld.%06ld", or "<invalid>" without a valid pair.
    std::string elapsed() const;
};

inline constexpr const char* kMkfsPath = "/sbin/mkfs.ext4";
inline constexpr const char* kMkfsOptions = "lazy_itable_init=0,lazy_journal_init=0,nodiscard";
inline constexpr const char* kMkfsSsdOptions = "lazy_journal_init=0,discard";

// Runs "/sbin/mkfs.ext4 <mapped> -L <label> -F -E <options>" (no shell) and waits for it.
bool make_filesystem(const std::string& mapped, const std::string& label, bool ssd, bool verbose,
                     GError** error);
// Mounts `mapped` (ext4) on `target` with nosuid, nodev, noexec, noatime and nodiratime.
bool mount_filesystem(const std::string& mapped, const std::string& target, GError** error);
// Mounts `mapped` on a fresh temporary directory, writes and removes a test file, unmounts; the
// directory is removed in every case.
bool test_mount(const std::string& mapped, GError** error);
