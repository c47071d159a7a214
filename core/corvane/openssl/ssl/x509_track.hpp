#pragma once
// Which attributes of the peer's certificate chain a server records for its authentication step
// ("x509-track"). The configuration only carries the list; the verification callbacks evaluate it into
// the peer's AuthCert.

#include <string>
#include <vector>

namespace corvane::X509Track {

enum Type : int {
    SERIAL = 0,      // serial number in decimal
    SERIAL_HEX = 1,  // serial number's bytes as hex pairs
    SHA1 = 2,        // certificate digest as hex pairs
    CN = 3,
    C = 4,
    L = 5,
    ST = 6,
    O = 7,
    OU = 8,
    EMAIL = 9,
};

struct Config {
    Type type = SERIAL;
    bool full_chain = false;  // record it for every certificate of the chain, not only the leaf
};

using ConfigSet = std::vector<Config>;

// One recorded attribute: which one, at which depth of the chain (0 = leaf), and its value.
struct KeyValue {
    Type type = SERIAL;
    int depth = 0;
    std::string value;
};

using Set = std::vector<KeyValue>;

}  // namespace corvane::X509Track
