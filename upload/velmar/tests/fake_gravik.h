// A scripted stand-in for the transfer library: every upload reads its descriptor on a thread of
// its own and is stored in memory under its destination; tests choose the connection check's answer,
// which destinations refuse to start or fail, and whether transfers end on their own.
#pragma once

#include "upload/velmar/xfer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmar::test {

struct FakeState {
    std::mutex mu;
    std::condition_variable cv;
    int connection_result = 1;
    bool connection_hangs = false;  // a check waits until this is cleared or everything is aborted
    int checks_running = 0;
    std::vector<std::string> refuse_start;  // destinations ending in one of these are refused
    std::vector<std::string> fail;          // ... or end as failed
    bool auto_complete = true;              // false: transfers wait for complete() or an abort
    std::vector<std::string> hold;          // destinations ending in one of these wait likewise
    int next_tid = 100;                     // shared by every library made on this state
    struct Transfer {
        int tid = -1;
        std::string dst;
        int encr = 0;
        std::vector<uint8_t> key, iv;
        std::string data;
        bool finished = false, aborted = false, release = false;
        int status = 0;
        int release_status = 0;  // what complete() asked for
    };
    std::deque<Transfer> transfers;         // in start order (references stay valid)
    std::map<std::string, std::string> store;  // destination -> last content that passed
    std::vector<std::string> order;         // destinations in the order their uploads passed
    int reloads = 0;
    std::string reload_host;
    int connection_tests = 0;

    // Ends a waiting transfer with `status`.
    void complete(int tid, int status);
    bool wait_for(const std::function<bool()>& pred, int timeout_ms);
    const Transfer* find(const std::string& dst);
};

std::unique_ptr<TransferLibrary> make_fake_library(std::shared_ptr<FakeState> state);

} // namespace velmar::test
