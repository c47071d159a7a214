#pragma once
// URLs as RFC 3986 defines them. `parse` accepts exactly the URI references of the RFC's grammar
// (section 4.1: an absolute URI or a relative reference) and splits them into their components; it
// neither normalises nor resolves. Components are given as written (percent-encoding kept); a
// component that is absent is nullopt, while one that is present and empty (the query of "a?") is "".

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    // The text the URL was parsed from.
    const std::string& absoluteString() const { return text_; }

    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& userInfo() const { return userInfo_; }
    // Present when the URL has an authority; an IP literal keeps its brackets.
    const std::optional<std::string>& host() const { return host_; }
    // The port's digits as written, when the authority has a port ("" for "host:").
    const std::optional<std::string>& portText() const { return port_; }
    // The port as a number, when it has digits and is at most 65535.
    std::optional<int> port() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

private:
    std::string text_;
    std::optional<std::string> scheme_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace platform::foundation
