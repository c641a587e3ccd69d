/*
 * Accepts connections one after another on a thread of its own, parses the head of each request,
 * stores a copy and lets the handler write the response. The constructor has the port ready before
 * it starts that thread. The request list is shared with the test's thread and guarded by a mutex.
 * The destructor raises the stop flag, then connects to its own port to wake the blocking accept,
 * and joins.
 */
#include "docked/https/tests/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace bwc::testhttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
    asio::io_context io;
    // Built from io, so it must be declared after it; members are destroyed in reverse order.
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> ssl;
    Handler handler;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<Request> requests;
    std::thread thread;

    // A template so that the plain socket and the TLS stream share one code path.
    template <class Stream>
    void serve(Stream& s)
    {
        asio::streambuf buf;
        boost::system::error_code ec;
        // May read past the blank line; whatever follows the head stays in buf and is not parsed.
        asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::istream in(&buf);
        std::string line, method, version;
        Request req;
        std::getline(in, line);
        std::istringstream first(line);
        first >> method >> req.target >> version;
        req.method = method;
        // getline drops the '\n' but keeps the '\r', so the blank line that ends the headers reads
        // as "\r".
        while (std::getline(in, line) && line != "\r") {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string k = line.substr(0, colon), v = line.substr(colon + 1);
            for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            // A header sent twice keeps its last value.
            req.headers[k] = v;
        }
        {
            // Stored before the handler runs, so a test that has received response bytes already
            // finds its request here.
            std::lock_guard l(mu);
            requests.push_back(req);
        }
        Write write = [&s](std::string_view data) {
            boost::system::error_code wec;
            asio::write(s, asio::buffer(data.data(), data.size()), wec);
            return !wec;
        };
        handler(req, write, stopping);
    }

    void run()
    {
        while (!stopping) {
            tcp::socket sock(io);
            boost::system::error_code ec;
            acceptor.accept(sock, ec);
            // The destructor's wake-up connection ends here without being served.
            if (ec || stopping) break;
            if (ssl) {
                asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
                s.handshake(asio::ssl::stream_base::server, ec);
                // A failed handshake skips the handler, and the loop goes on to the next
                // connection.
                if (!ec) serve(s);
                s.shutdown(ec);
                s.next_layer().close(ec);
            } else {
                serve(sock);
                sock.shutdown(tcp::socket::shutdown_both, ec);
            }
        }
    }
};

Server::Server(Handler h, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>())
{
    impl_->handler = std::move(h);
    if (tls) {
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain_file(tls->cert);
        impl_->ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
        // Without an authority for client certificates, none is asked for.
        if (!tls->client_ca.empty()) {
            impl_->ssl->load_verify_file(tls->client_ca);
            impl_->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
    }
    // Port 0 lets the system pick a free port, read back below once the socket is bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->thread = std::thread([i = impl_.get()] { i->run(); });
}

Server::~Server()
{
    // Must be set before the connect below, or the woken loop would serve that connection and
    // block in accept again.
    impl_->stopping = true;
    {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    }
    impl_->thread.join();
}

std::vector<Request> Server::requests()
{
    std::lock_guard l(impl_->mu);
    return impl_->requests;
}

} // namespace bwc::testhttp
