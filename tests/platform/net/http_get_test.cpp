/*
 * Runs the HTTP GET probe against a local python3 server and bare loopback sockets, and its
 * response head parser on literal strings. The network tests turn the asynchronous callback into a
 * future, so a test can block for the outcome or do something while the request is pending.
 * Time-outs run on the sandbox's clock, which a test moves by hand, while waits on the future use
 * real time. The server process reports over its output, first its port and then the requests it
 * receives, so the order in which a test reads those lines matters.
 */
#include "platform/net/http_get.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/net/constants.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/platform/support/child_process.hpp"

namespace platform::net {
namespace {

struct Answer {
    std::optional<HTTPURLResponse> response;
    std::optional<foundation::Error> error;
};

class HttpGetTest : public ::testing::Test {
protected:
    // Returns while the request may still be pending. The promise is held through a shared pointer
    // because it must outlive this call and cannot itself be copied along with the callback. A
    // second call of the callback would throw, since a promise takes one value.
    std::future<Answer> get(const std::string& url)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        const auto parsed = foundation::URL::parse(url);
        EXPECT_TRUE(parsed) << url;
        httpGet(*parsed, dispatch::seconds(10), [promise](auto response, auto error) {
            promise->set_value({std::move(response), std::move(error)});
        });
        return answer;
    }

    // A python3 http.server; returns its base URL.
    std::string startServer()
    {
        server_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"python3", CRVN_SOURCE_DIR "/tests/platform/net/http_server.py"});
        // This read takes the port line, so the next `readLine` in a test yields the first
        // request.
        return "http://127.0.0.1:" + server_->readLine();
    }

    testing::Sandbox sandbox;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(HttpGetTest, NoContentIsTheAnswer)
{
    const auto answer = get(startServer() + "/generate_204").get();
    ASSERT_TRUE(answer.response) << answer.error->description;
    EXPECT_EQ(answer.response->statusCode, 204);
}

TEST_F(HttpGetTest, RedirectIsTheAnswerAfterExactlyOneRequest)
{
    const auto base = startServer();
    const auto answer = get(base + "/portal?x=1").get();
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, 302);
    EXPECT_EQ(answer.response->valueForHTTPHeaderField("location"), "https://portal.example/login?from=probe");
    // The logged target includes the query, so the probe must send it along with the path.
    EXPECT_EQ(server_->readLine(), "GET /portal?x=1");
    // Nothing followed the redirect: the server's next request is the next one made here.
    const auto check = get(base + "/generate_204").get();
    ASSERT_TRUE(check.response);
    EXPECT_EQ(server_->readLine(), "GET /generate_204");
}

TEST_F(HttpGetTest, OversizedHeadIsABadResponse)
{
    const auto answer = get(startServer() + "/huge").get();
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, kURLErrorDomain);
    EXPECT_EQ(answer.error->code, kURLErrorBadServerResponse);
}

// A socket on 127.0.0.1 with a free port; listening (connections complete, nothing answers) or closed.
std::pair<int, int> localSocket(bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one at `bind`; `getsockname` then
    // writes the choice back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    // With a backlog the kernel completes handshakes by itself, so a client connects although
    // nobody calls `accept`.
    if (listening)
        ::listen(fd, 4);
    return {fd, ntohs(a.sin_port)};
}

TEST_F(HttpGetTest, SilentServerTimesOutAtExactlyTheTimeOut)
{
    const auto [fd, port] = localSocket(true);
    auto answer = get("http://127.0.0.1:" + std::to_string(port) + "/generate_204");
    // 9.999 s leaves the request 1 ms short of its 10 s limit, so the future must still be empty
    // after 200 ms of real time; the next 0.001 s reaches the limit.
    sandbox.clock().advance(dispatch::seconds(9.999));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    sandbox.clock().advance(dispatch::seconds(0.001));
    const auto error = answer.get().error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorTimedOut);
    ::close(fd);
}

TEST_F(HttpGetTest, RefusedAndUnsupportedFailAtOnce)
{
    // Binding and then closing yields a port that was free a moment ago, so connecting to it is
    // refused.
    const auto [fd, port] = localSocket(false);
    ::close(fd);
    struct Case {
        std::string url;
        std::int64_t code;
    };
    // `http:/no-host` has a single slash, so it parses as a URL but names no host.
    for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(port) + "/", kURLErrorCannotConnectToHost},
                          Case{"https://127.0.0.1/", kURLErrorUnsupportedURL}, Case{"http:/no-host", kURLErrorUnsupportedURL},
                          Case{"http://no-such-host.invalid/", kURLErrorCannotFindHost}}) {
        const auto answer = get(c.url).get();
        ASSERT_TRUE(answer.error) << c.url;
        EXPECT_EQ(answer.error->code, c.code) << c.url;
    }
}

TEST(HttpHeadTest, ReadsStatusAndFields)
{
    // One head covers several rules: blanks around a value are trimmed, the first of two equal
    // names wins, and names match in any case. An empty value is present, unlike a missing field.
    const auto r = parseResponseHead("HTTP/1.0 302 Found\r\nLocation:  http://a/b \r\nX-Empty:\r\nlocation: second\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusCode, 302);
    EXPECT_EQ(r->valueForHTTPHeaderField("LOCATION"), "http://a/b");
    EXPECT_EQ(r->valueForHTTPHeaderField("x-empty"), "");
    EXPECT_FALSE(r->valueForHTTPHeaderField("Content-Length"));
    // The reason phrase may be missing along with the space before it.
    EXPECT_EQ(parseResponseHead("HTTP/1.1 204\r\n\r\n")->statusCode, 204);
}

TEST(HttpHeadTest, RefusesMalformedHeads)
{
    for (const char* head : {
             "HTTP/1.1 20 OK\r\n\r\n",               // two-digit status
             "HTTP/1.1 204No\r\n\r\n",               // no space before the reason
             "HTTP/x.1 204 OK\r\n\r\n",              // version
             "ICY 200 OK\r\n\r\n",                   // not HTTP
             "HTTP/1.1 204 OK\r\nBad Name: x\r\n\r\n",  // space in a name
             "HTTP/1.1 204 OK\r\n folded: x\r\n\r\n",   // obsolete line folding
             "HTTP/1.1 204 OK\r\n: x\r\n\r\n",          // empty name
             "HTTP/1.1 204 OK\r\nNoColon\r\n\r\n",      // no colon
             "HTTP/1.1 204 OK\r\nA: b\nC: d\r\n\r\n",   // bare line feed
             "HTTP/1.1 204 OK\r\nA: b\x01\r\n\r\n",     // control character
             "HTTP/1.1 204 OK\r\nA: b\r\n",             // no blank line
         })
        EXPECT_FALSE(parseResponseHead(head)) << head;
    // The result is the offset just past the blank line: 15 characters of status line plus two
    // line ends of 2 make 19, where `body` starts.
    EXPECT_EQ(endOfHead("HTTP/1.1 204 OK\r\n\r\nbody"), 19u);
    EXPECT_FALSE(endOfHead("HTTP/1.1 204 OK\r\n"));
}

}  // namespace
}  // namespace platform::net
