// Status reports from four tasks at once on one link to the simulated controller: every report
// arrives whole and decodes, none is lost.
#include "docked/status/status.h"
#include "sim/controller/control_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace bwc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Turns pairs of hex digits into bytes, "0aff" into 10 and 255. Writing the bound as i + 1 avoids
// an underflow on empty text and ignores an odd last digit.
std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs an awaitable and leaves its result in out for code outside the coroutine, so out must
// outlive it. An optional that is still empty means the awaitable did not finish.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out)
{
    out->emplace(co_await std::move(a));
}

asio::awaitable<void> reporter_task(int w, std::shared_ptr<websocket::Client> link, int each, int* done)
{
    status::Sources s;
    s.model = "task-" + std::to_string(w);
    // A long user text makes every report several socket writes long.
    s.user = [w] {
        bwcprotocol::User u;
        // Letter and length both depend on the task: 40000 times 'a' for task 0, 40313 times 'b'
        // for task 1. Bytes mixed in from another report would break the comparison.
        u.Id = std::string(40000 + w * 313, char('a' + w));
        return std::optional<bwcprotocol::User>(u);
    };
    status::statusReporter r(s);
    for (int i = 0; i < each; ++i) {
        auto st = co_await r.sendStatus(*link);
        // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does
        // not allow. The status covers encoding only; delivery is checked on the controller's
        // side.
        EXPECT_TRUE(st);
    }
    ++*done;
}

} // namespace

TEST(StatusWire, ReportsFromFourTasksArriveWhole)
{
    char tmpl[] = "/tmp/status-wire-XXXXXX";
    // mkdtemp replaces the X characters in place, so from here on tmpl is the real directory name.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string program = access(simctl::SimController::kInstalledPath, X_OK) == 0
                              ? simctl::SimController::kInstalledPath
                              : BWC_SIM_CONTROLLER_PATH;
    auto sim = simctl::SimController::start(tmpl, "scu-gen-1", program);
    ASSERT_TRUE(sim) << sim.error().message();
    std::string c = (*sim)->pki_dir() + "/camera/";
    auto tls = websocket::GetTLSConfig({c + "root-ca.pem", c + "client-cert.pem", c + "private-key.pem",
                                        c + "cert-generation"});
    ASSERT_TRUE(tls) << tls.error().message();

    asio::io_context io;
    std::optional<Result<std::shared_ptr<websocket::Client>>> dialled;
    websocket::DialOptions opt;
    asio::co_spawn(io, store(websocket::NewClient(websocket::url("wss", (*sim)->secure_endpoint(), "/docked"), *tls, opt),
                             &dialled),
                   asio::detached);
    io.run();
    // run returned because the io_context had no work left, and that leaves it stopped. Without
    // restart the later runs would return at once.
    io.restart();
    ASSERT_TRUE(dialled && *dialled) << (dialled ? dialled->error().message() : "no dial");
    auto link = **dialled;
    auto open = (*sim)->wait_event("open ");
    ASSERT_TRUE(open);
    // Takes the word after "open ", up to the next space, as the connection's id.
    std::string id = open->substr(5, open->find(' ', 5) - 5);

    constexpr int kTasks = 4, kEach = 8;
    int done = 0;
    // All four tasks share one thread and take turns wherever a write suspends, so their reports
    // compete for the link.
    for (int w = 0; w < kTasks; ++w) asio::co_spawn(io, reporter_task(w, link, kEach, &done), asio::detached);
    while (done < kTasks) io.run_one_for(50ms);

    std::map<std::string, int> per_task;
    // Reports may arrive in any order across tasks, so they are counted by model name.
    for (int n = 0; n < kTasks * kEach; ++n) {
        auto e = (*sim)->wait_event("recv " + id + " ");
        ASSERT_TRUE(e) << "after " << n << " reports";
        // The payload starts after "recv ", the id and one more space, which is 6 characters plus
        // the id.
        auto msg = bwcprotocol::WsDecodeMsg(unhex(e->substr(6 + id.size())));
        ASSERT_TRUE(msg) << msg.error().message();
        auto* d = std::get_if<bwcprotocol::DockedStatus>(&*msg);
        ASSERT_NE(d, nullptr);
        // Reads the task number from the last character, which works while there are at most ten
        // tasks.
        int w = d->Model.back() - '0';
        ASSERT_TRUE(d->User);
        EXPECT_EQ(d->User->Id, std::string(40000 + w * 313, char('a' + w)));
        ++per_task[d->Model];
    }
    for (int w = 0; w < kTasks; ++w) EXPECT_EQ(per_task["task-" + std::to_string(w)], kEach);
    link->Close();
    // Gives the close time to be carried out before the controller is released, and only then is
    // its directory removed.
    io.run_for(200ms);
    sim->reset();
    std::system((std::string("rm -rf ") + tmpl).c_str());
}
