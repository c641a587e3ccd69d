// The pairing-state service on the task model: the adapter-directory search (starting BlueZ once
// when its storage is missing), GetState and SetState on com.norv.corvell, each call checked
// through the access library and served by a task under one lock.
#pragma once

#include "base/error.h"
#include "holster/corvell/store.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace bwc::corvell {

inline constexpr const char* kBusName = "com.norv.corvell";
inline constexpr const char* kObjectPath = "/com/norv/corvell";
inline constexpr const char* kInterface = "com.norv.corvell";
inline constexpr const char* kGetStateAction = "com.norv.corvell.getstate";
inline constexpr const char* kSetStateAction = "com.norv.corvell.setstate";

// Runs a program by absolute path with an argument vector (no shell, no PATH); fails unless it
// exits with status 0.
Status run_program(const std::vector<std::string>& argv);

// The adapter directory: the first entry of `base` when it is one; otherwise BlueZ is added to the
// multi-user target and started, the search repeats every `period` until it succeeds, and BlueZ
// is disabled again.
boost::asio::awaitable<Result<std::string>> prepareDevicePath(boost::asio::thread_pool& pool, const std::string& base,
                                                              std::chrono::milliseconds period);

// Serves until the process is killed; returns only on a start failure.
int serve(const std::string& base);

} // namespace bwc::corvell
