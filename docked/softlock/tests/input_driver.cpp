// Test driver: the camera input device, the light-up and the soft lock wired as the docked session
// wires them (dock switch released: Undocked; closed: Docked), on the system bus, until SIGTERM.
#include "docked/softlock/softlock.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstring>
#include <csignal>

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::printf("usage: %s\nReads /dev/input/event2, lights up the indications on the top key and runs the soft "
                    "lock on the dock switch; ends on SIGTERM.\n", argv[0]);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    auto lock = bwc::softlock::SoftLock::NewSoftLock({.ex = io.get_executor(), .pool = pool.get_executor()});
    auto inputs = bwc::inputs::EventDispatcher::Get(io.get_executor(), pool.get_executor());
    inputs->RegisterForDockEvents([lock](uint16_t, uint16_t, int32_t value) {
        if (value == 0) lock->Undocked();
        else if (value == 1) lock->Docked();
    });
    boost::asio::co_spawn(io, bwc::lightctl::MonitorLightUp(inputs, bwc::lightctl::BusLights::instance(),
                                                            pool.get_executor()),
                          boost::asio::detached);
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        inputs->Stop();
        io.stop();
    });
    std::printf("driver: ready\n");
    std::fflush(stdout);
    io.run();
    pool.join();
    return 0;
}
