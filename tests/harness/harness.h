// Helpers for system tests: start a program and follow its output line by line, catch its
// readiness notifications, and wait (always bounded) for bus names and files. Every wait takes a
// timeout and fails with a message that says what was awaited and what was seen instead.
#pragma once

#include "base/error.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bwc::harness {

using Millis = std::chrono::milliseconds;

// How a process ended.
struct ExitStatus {
    int code = 0;   // exit code, when it exited
    int signal = 0; // the signal that ended it, 0 when it exited
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    std::string describe() const; // "exit status 3", "killed by signal 15 (Terminated)"
    static ExitStatus from_wait_status(int status);
};

enum class Stream { Out, Err };

struct Line {
    Stream stream;
    std::string text; // without the newline
};

struct ProcessOptions {
    // The program and its arguments; a program name without '/' is looked up in PATH.
    std::vector<std::string> argv;
    // Variables set on top of the test's own environment, and ones removed from it.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    // Standard input is read from this file; empty: /dev/null.
    std::string stdin_path;
    // Working directory; empty keeps the test's.
    std::string cwd;
    // Label of echoed lines; empty uses the program's base name.
    std::string name;
    // Copy every line to the test's stderr as "[name] line" ("[name!] line" for stderr), so that
    // a failing test shows what the program said.
    bool echo = true;
};

// A program started by the test: stdin from /dev/null, stdout and stderr read line by line on a
// thread of its own, in its own process group. The destructor kills (SIGKILL) the group of a
// process still running and reaps it.
class Process {
public:
    static Result<std::unique_ptr<Process>> start(ProcessOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Waits for the next line (after the one the previous successful wait returned) that matches
    // the ECMAScript regular expression `regex` anywhere in it, on either stream or only on
    // `stream`. Fails on timeout, or as soon as the program has closed its output without such a
    // line. Returns the line.
    Result<std::string> wait_for_line(const std::string& regex, Millis timeout,
                                      std::optional<Stream> stream = std::nullopt);
    // True when any line so far matches `regex` (the wait cursor is left alone); false for a
    // regular expression that does not compile.
    bool has_line(const std::string& regex, std::optional<Stream> stream = std::nullopt) const;
    // Every line so far.
    std::vector<Line> lines() const;
    // The last `n` lines, one per line, for failure messages.
    std::string tail(size_t n = 10) const;

    // Waits for the program to end on its own; fails on timeout (the program keeps running).
    Result<ExitStatus> wait(Millis timeout);
    // Sends SIGTERM, waits up to `timeout`, then kills the process group (SIGKILL) and reaps.
    // Returns how it ended; `killed()` tells whether the timeout ran out.
    ExitStatus terminate(Millis timeout = Millis(5000));
    bool killed() const { return killed_; }
    // Sends a signal to the process (not its group).
    Status signal(int sig);
    // The status once the process has been reaped.
    std::optional<ExitStatus> status() const { return status_; }

private:
    Process() = default;
    void read_output(int out_fd, int err_fd);
    bool reap(bool block);
    void finish_output(Millis timeout);

    pid_t pid_ = -1;
    std::string name_;
    bool echo_ = true;
    std::optional<ExitStatus> status_;
    bool killed_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    size_t cursor_ = 0;
    bool output_closed_ = false;
    int stop_fd_ = -1; // written to stop the reader thread
    std::thread reader_;
};

// Runs a program to its end and returns its status and output. Fails on timeout (the program is
// killed) or when it cannot be started.
struct RunResult {
    ExitStatus status;
    std::vector<Line> lines;
    std::string out() const; // the stdout lines, each followed by '\n'
    std::string err() const;
};
Result<RunResult> run(ProcessOptions options, Millis timeout);
// A program's standard output with trailing line feeds and spaces removed; "" when it cannot be
// started, times out or does not exit with status 0.
std::string output_of(const std::vector<std::string>& argv, Millis timeout = Millis(20000));

// `s` without trailing line feeds and spaces.
std::string trimmed(std::string s);

// A service-manager notification socket: a unix datagram socket in a fresh directory. Put
// `env()` into a program's environment; the program's sd_notify() messages arrive here.
class NotifySocket {
public:
    static Result<std::unique_ptr<NotifySocket>> create();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // {"NOTIFY_SOCKET", path}, to merge into ProcessOptions::env.
    std::pair<std::string, std::string> env() const { return {"NOTIFY_SOCKET", path_}; }

    // Waits for the next datagram (after the one the previous successful wait returned) that
    // contains `text` (e.g. "READY=1" or "STOPPING=1"); returns the whole datagram.
    Result<std::string> wait_for(const std::string& text, Millis timeout);
    // Every datagram received so far (reads what is pending first).
    std::vector<std::string> messages();

private:
    NotifySocket() = default;
    void drain(Millis timeout);

    int fd_ = -1;
    std::string dir_;
    std::string path_;
    std::vector<std::string> messages_;
    size_t cursor_ = 0;
};

// A fresh directory (under $TMPDIR, else /tmp) removed with everything in it on destruction.
// `path()` is empty when it could not be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `done` every `interval` until it returns true or `timeout` passes; between polls it runs
// whatever is pending on the thread-default GLib main context, so bus callbacks of the test get
// through. Returns the last result of `done`.
bool wait_until(const std::function<bool()>& done, Millis timeout, Millis interval = Millis(10));

// Waits until a well-known name has an owner on the system bus (or, for the second, none).
Status wait_for_bus_name(const std::string& name, Millis timeout);
Status wait_for_bus_name_gone(const std::string& name, Millis timeout);

// Waits until a path exists.
Status wait_for_file(const std::string& path, Millis timeout);
// Waits until a file contains `text`; returns the whole content.
Result<std::string> wait_for_file_content(const std::string& path, const std::string& text,
                                          Millis timeout);

} // namespace bwc::harness
