#pragma once
// Which option of a push that holds invalid UTF-8 or an ASCII control character makes the session
// refuse it whole. A control message with such a byte is refused (control_message.hpp); a push whose
// every such byte sits in a value that the tunnel's settings check as a DNS name or an address, and
// leave out alone when it is none, is read all the same: a pushed domain ("dhcp-option DOMAIN",
// DOMAIN-SEARCH and ADAPTER_DOMAIN_SUFFIX, "dns search-domains", "dns server N resolve-domains"), a DNS
// server's address ("dhcp-option DNS" and DNS6, "dns server N address") and a proxy's host ("dhcp-option
// PROXY_HTTP" and PROXY_HTTPS). There the value is left out and said, as a C1 control or a bidirectional
// override is (tun/dns_name.hpp), and the rest of the push stands, where refusing it whole would make
// the session ask the server for the same push again and again.
//
// A byte that changes how the text is read refuses the push wherever it is: NUL (a C string ends
// there), the ASCII white-space controls (the lexer splits words at them, so no value would hold
// them), and 0xFF (the lexer drops it, so the value would be read without it).

#include <string>
#include <string_view>

namespace corvane::ClientProto {

// The first option of pushed option text `text` (a PUSH_REPLY or PUSH_UPDATE after its verb and comma)
// that holds invalid UTF-8 or an ASCII control character anywhere but in such a value, for people:
// "option N (NAME)", N counted from 0 among the message's options as the parser counts them, NAME
// with every byte but letters, digits, '-', '_' and '.' shown as \xNN and cut at 64 bytes; empty when
// there is none, and the push may be read.
std::string unsafe_pushed_option(std::string_view text);

}  // namespace corvane::ClientProto
