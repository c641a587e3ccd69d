// A bus service played by a system test: one object with the methods of an introspection
// document, served on a thread of its own (so the test can make blocking calls that reach it),
// every call recorded, failures scripted per method.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bwc::testing {

class FakeService {
public:
    struct Call {
        std::string method;
        Variant args;
    };
    // Runs on the service thread after a call is recorded and not failed.
    using Hook = std::function<void(GVariant* args)>;

    static Result<std::unique_ptr<FakeService>> start(const std::string& bus_name,
                                                      const std::string& path,
                                                      const std::string& xml,
                                                      const std::string& iface);
    ~FakeService();

    // The next `count` calls of `method` answer the D-Bus error.
    void fail(const std::string& method, const std::string& error_name, const std::string& message,
              int count = 1);
    void on_call(const std::string& method, Hook hook);
    std::vector<Call> calls() const;
    // "Method(arg, ...)" of each call, in order, for comparisons.
    std::vector<std::string> call_texts() const;
    bool wait_calls(size_t n, std::chrono::milliseconds timeout) const;
    void clear();

private:
    struct Failure {
        std::string name, message;
        int count;
    };
    FakeService() = default;
    void serve(std::string bus_name, std::string path, std::string xml, std::string iface);
    void handle(const std::string& method, GDBusMethodInvocation* inv, GVariant* params);

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool ready_ = false;
    std::string start_error_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<Failure>> failures_;
    std::map<std::string, Hook> hooks_;
};

} // namespace bwc::testing
