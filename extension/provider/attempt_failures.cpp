#include "extension/provider/attempt_failures.hpp"

#include <cctype>
#include <chrono>

#include "core/corvane/transport/attempt_texts.hpp"

namespace {

using namespace corvane::attempt_text;

// A protocol's name as the core gives it ("UDP", "TCPv4", "TLS/TCPv6"), without its IP version.
std::string protocolWord(std::string_view name)
{
    if (name.ends_with("v4") || name.ends_with("v6"))
        name.remove_suffix(2);
    return std::string(name);
}

// The system's message of a failed lookup or connect, as the reason's last words.
std::string inWords(std::string_view message)
{
    if (message == "Host not found (authoritative)")
        return "name not found";
    if (message.starts_with("Host not found (non-authoritative)"))
        return "name not found: no name server answered (try again later)";
    if (message == "The query is valid but does not have associated address data")
        return "the name has no address";
    if (message.empty())
        return "failed";
    std::string words(message);
    // "Connection refused" reads "connection refused" after a colon; "IPv6 ..." keeps its capitals.
    if (words.size() > 1 && std::isupper(static_cast<unsigned char>(words[0])) &&
        std::islower(static_cast<unsigned char>(words[1])))
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    return words;
}

// What follows the last ": " of a failure's text: the system's message.
std::string_view systemMessage(std::string_view text)
{
    const auto colon = text.rfind(": ");
    return colon == std::string_view::npos ? std::string_view() : text.substr(colon + 2);
}

}  // namespace

void AttemptFailures::setFirstRemote(std::string host, std::string port)
{
    firstHost_ = std::move(host);
    firstPort_ = std::move(port);
}

std::optional<std::string> AttemptFailures::onLogLine(std::string_view line, platform::dispatch::Time now)
{
    // The core's lines end with their line end.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (line.starts_with(kContacting)) {
        // "Contacting 192.0.2.1:1194 via UDP", "Contacting [2001:db8::1]:443 via TCPv6".
        line.remove_prefix(kContacting.size());
        const auto via = line.find(kVia);
        const auto colon = line.rfind(':', via);
        if (via == std::string_view::npos || colon == std::string_view::npos)
            return std::nullopt;
        std::string_view address = line.substr(0, colon);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        const std::string_view port = line.substr(colon + 1, via - colon - 1);
        const std::string_view protocol = line.substr(via + kVia.size());
        const std::string place = std::string(address) + " port " + std::string(port);
        contacted_ = protocol == kViaHttpProxy ? "the HTTP proxy " + place : place + " over " + protocolWord(protocol);
        contactedAt_ = now;
        return std::nullopt;
    }
    std::optional<std::string> reason;
    if (line.starts_with(kServerPollTimeout)) {
        if (contacted_.empty()) {
            reason = (firstHost_.empty() ? std::string("the server") : firstHost_) + ": no answer in time";
        } else {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - contactedAt_).count();
            reason = contacted_ + ": no answer after " + std::to_string((waited + 500) / 1000) + " s";
        }
    } else if (line.starts_with(kTransportError)) {
        const std::string_view text = line.substr(kTransportError.size());
        if (text.starts_with(kResolveError)) {
            // "DNS resolve error on 'HOST' for UDP session: MESSAGE", "... for TCP (HTTP proxy): MESSAGE".
            const std::string_view rest = text.substr(kResolveError.size());
            const auto end = rest.find(kResolveErrorFor);
            if (end == std::string_view::npos)
                return std::nullopt;
            const std::string host(rest.substr(0, end));
            const auto labelAt = end + kResolveErrorFor.size();
            const std::string_view label = rest.substr(labelAt, rest.find(": ", labelAt) - labelAt);
            if (label == kHttpProxyLookup) {
                reason = "the HTTP proxy " + host;
            } else {
                reason = host;
                if (host == firstHost_ && !firstPort_.empty())
                    *reason += " port " + firstPort_;
                const std::string_view protocol = label.substr(0, label.find(' '));
                if (!protocol.empty())
                    *reason += " over " + protocolWord(protocol);
            }
            *reason += ": " + inWords(systemMessage(text));
        } else if (text.find(kConnectError) != std::string_view::npos) {
            // "TCPv4 connect error on 'HOST:PORT' (ENDPOINT): MESSAGE": the endpoint is the one contacted.
            if (contacted_.empty())
                return std::nullopt;
            reason = contacted_ + ": " + inWords(systemMessage(text));
        }
    }
    if (reason)
        contacted_.clear();
    return reason;
}
