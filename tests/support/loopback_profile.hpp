#pragma once
// Corpus profiles made to run against the loopback test server: its PKI and tls-crypt key in place of
// the committed ones, optionally over TCP. Header-only.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/data_files.hpp"

namespace corvane::test {

// `text` with the inline block <name> replaced by `content` (or added when absent).
inline std::string with_block(std::string text, const std::string& name, const std::string& content)
{
    const std::string open = "<" + name + ">\n", close = "</" + name + ">\n";
    const std::size_t from = text.find(open);
    const std::string block = open + content + (content.ends_with("\n") ? "" : "\n") + close;
    if (from == std::string::npos)
        return text + block;
    const std::size_t to = text.find(close, from);
    return text.replace(from, to + close.size() - from, block);
}

// `text` with the first `from` replaced by `to` (a test failure when absent).
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A corpus profile made to trust the test server and to be trusted by it; `extra` lines are appended.
inline std::string loopback_profile(const std::string& file, bool tcp, const std::string& extra = {})
{
    std::string p = read_data("profiles/" + file);
    p = with_block(p, "ca", read_data("pki/ca.crt"));
    p = with_block(p, "cert", read_data("pki/client.crt"));
    p = with_block(p, "key", read_data("pki/client.key"));
    if (p.find("<tls-crypt>") != std::string::npos)
        p = with_block(p, "tls-crypt", read_data("keys/static.key"));
    if (p.find("<relay-extra-ca>") != std::string::npos)
        p = with_block(p, "relay-extra-ca", read_data("pki/ca.crt"));
    if (tcp)
        p = replaced(p, "proto udp\n", "proto tcp\n");
    return p + extra;
}

}  // namespace corvane::test
