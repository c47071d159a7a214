/*
 * Sends one plain HTTP GET and hands back the parsed response head, or an error, without waiting
 * for the body. httpGet() checks the URL and builds the message; a Request then resolves,
 * connects, writes and reads in a chain of handlers on the io loop, each starting the next.
 * Success, the failure of a step and the time-out all end in finish(), where the first to arrive
 * wins and the completion is queued once on the request's own serial queue.
 */
#include "platform/net/http_get.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/net/constants.hpp"

namespace platform::net {

namespace {

using asio::ip::tcp;

foundation::Error urlError(std::int64_t code, const char* description)
{
    return {kURLErrorDomain, code, description};
}

// `lower` must already be lower case. Only ASCII letters are folded, whatever the locale, and the
// size check keeps std::equal within `lower`.
bool equalsLower(const std::string& text, std::string_view lower)
{
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

// One request; lives while the io loop or the time-out holds it.
class Request : public std::enable_shared_from_this<Request> {
public:
    Request(std::string host, std::string port, std::string message, HTTPCompletion completion)
        : host_(std::move(host)),
          port_(std::move(port)),
          message_(std::move(message)),
          completion_(std::move(completion)),
          queue_(dispatch::Queue::createSerial("net.http")),
          resolver_(dispatch::ioContext()),
          socket_(dispatch::ioContext())
    {
    }

    void start(dispatch::Duration timeout)
    {
        // Held until timeout_ is set: a timer that fires at once waits for this lock in finish()
        // and so finds timeout_ assigned.
        std::lock_guard lock(timeoutMutex_);
        // The timer refers to the request weakly; the handlers pending on the io loop are what
        // keep it alive.
        timeout_ = dispatch::after(timeout, queue_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->finish(std::nullopt, urlError(kURLErrorTimedOut, "the request timed out"));
        });
        asio::post(dispatch::ioContext(), [self = shared_from_this()] { self->resolve(); });
    }

private:
    void resolve()
    {
        resolver_.async_resolve(host_, port_, [self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
            if (ec)
                return self->finish(std::nullopt, urlError(kURLErrorCannotFindHost, "no server with that host name"));
            // Tries the resolved endpoints in turn until one connects, so an error here means that
            // none did.
            asio::async_connect(self->socket_, results, [self](std::error_code ec, const tcp::endpoint&) {
                if (ec)
                    return self->finish(std::nullopt, urlError(kURLErrorCannotConnectToHost, "could not connect to the server"));
                self->send();
            });
        });
    }

    void send()
    {
        // asio does not copy the buffer: message_ is a member, and `self` keeps it in place until
        // the write ends.
        asio::async_write(socket_, asio::buffer(message_), [self = shared_from_this()](std::error_code ec, std::size_t) {
            if (ec)
                return self->finish(std::nullopt, urlError(kURLErrorCannotConnectToHost, "could not connect to the server"));
            self->receive();
        });
    }

    void receive()
    {
        // One byte more than a head may have: receiving it proves the head too long.
        const std::size_t room = kMaxResponseHead + 1 - received_.size();
        const std::size_t at = received_.size();
        // Grows by at most 4096 bytes a read. gotBytes() comes back here only while no more than
        // kMaxResponseHead bytes are held, so `room` is at least 1 and the read is never for
        // nothing.
        received_.resize(at + std::min<std::size_t>(room, 4096));
        socket_.async_read_some(asio::buffer(received_.data() + at, received_.size() - at),
                                [self = shared_from_this(), at](std::error_code ec, std::size_t n) {
                                    // Cuts the part the read did not fill, on an error too, so
                                    // that the search for the head's end never sees the zero bytes
                                    // resize() added.
                                    self->received_.resize(at + n);
                                    self->gotBytes(ec);
                                });
    }

    void gotBytes(std::error_code ec)
    {
        // The bytes are judged before `ec`, so a complete head counts whatever the read's error.
        // What was received past the head is left out of the parsing.
        if (const auto end = endOfHead(received_); end && *end <= kMaxResponseHead) {
            auto response = parseResponseHead(std::string_view(received_).substr(0, *end));
            if (!response)
                return finish(std::nullopt, urlError(kURLErrorBadServerResponse, "bad server response"));
            return finish(std::move(response), std::nullopt);
        }
        if (received_.size() > kMaxResponseHead)
            return finish(std::nullopt, urlError(kURLErrorBadServerResponse, "the response head is too long"));
        // Any read error lands here, the end of the stream included, while the head is still
        // incomplete.
        if (ec)
            return finish(std::nullopt, urlError(kURLErrorBadServerResponse, "the server closed before its response"));
        receive();
    }

    void finish(std::optional<HTTPURLResponse> response, std::optional<foundation::Error> error)
    {
        // The time-out and the io loop's handlers can arrive at the same moment. The exchange lets
        // one through, and only that one may move completion_ away below.
        if (done_.exchange(true))
            return;
        {
            std::lock_guard lock(timeoutMutex_);
            if (timeout_)
                timeout_->cancel();
        }
        // The socket and the resolver belong to the io loop.
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            std::error_code ignored;
            // Operations still pending end with an error; a handler that then calls finish() again
            // returns at done_.
            self->resolver_.cancel();
            self->socket_.close(ignored);
        });
        queue_->async([completion = std::move(completion_), response = std::move(response), error = std::move(error)] {
            completion(std::move(response), std::move(error));
        });
    }

    const std::string host_;
    const std::string port_;
    const std::string message_;
    HTTPCompletion completion_;
    const std::shared_ptr<dispatch::Queue> queue_;
    std::mutex timeoutMutex_;
    std::shared_ptr<dispatch::Cancelable> timeout_;
    std::atomic<bool> done_{false};
    // Used on the io loop only.
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::string received_;
};

}  // namespace

void httpGet(const foundation::URL& url, dispatch::Duration timeout, HTTPCompletion completion)
{
    const auto& host = url.host();
    // A port text that gives no valid number is refused, while an empty one after the colon passes
    // and falls back to 80.
    if (!url.scheme() || !equalsLower(*url.scheme(), "http") || !host || host->empty() ||
        (url.portText() && !url.portText()->empty() && !url.port())) {
        // The refusal also goes through a queue, so the caller gets its answer the same way as for
        // a request that was sent.
        dispatch::Queue::createSerial("net.http")->async([completion = std::move(completion)] {
            completion(std::nullopt, urlError(kURLErrorUnsupportedURL, "only http URLs with a host are supported"));
        });
        return;
    }
    // An IP literal goes to the resolver without its brackets.
    std::string name = *host;
    // Only the name to resolve loses the brackets; the Host header below is built from *host,
    // which keeps them.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    const std::string port = url.port() ? std::to_string(*url.port()) : "80";
    std::string target = url.path().empty() ? "/" : url.path();
    if (url.query())
        target += "?" + *url.query();
    // The port is named only where the URL gives one; with the default 80 filled in above, the
    // header holds the host alone.
    const std::string hostHeader = *host + (url.port() ? ":" + port : "");
    // One socket serves one request, so the server is asked to close the connection after its
    // response.
    std::string message = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nAccept: */*\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    auto request = std::make_shared<Request>(std::move(name), port, std::move(message), std::move(completion));
    request->start(timeout);
}

}  // namespace platform::net
