#pragma once
// Facts of the peer's certificate that a server-mode TLS session takes during verification and hands
// to its owner's authentication step: the leaf's common name, serial number and issuer digest, the SNI
// name of the client's hello, the attributes the configuration tracks, and the failures that were
// recorded instead of ending the handshake (deferred verification).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/x509_track.hpp"

namespace corvane {

class AuthCert : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<AuthCert>;

    // Failures recorded during verification, one reason text per chain depth.
    class Failure {
    public:
        enum Type : int {
            NONE = 0,
            EXPIRED = 1,   // the certificate has expired
            BAD_LEAF = 2,  // a check of the leaf certificate failed
            VERIFY = 3,    // any other verification error
            SNI = 4,       // the SNI handler refused or failed
        };

        // Raises the type to `type` when higher and adds `reason` at `depth` (a negative depth counts as
        // the leaf): an empty entry takes it, otherwise a reason already in the entry (or an empty one)
        // changes nothing and any other is appended after ", ".
        void add(int depth, Type type, const std::string& reason);

        Type type() const noexcept { return type_; }
        const std::vector<std::string>& reasons() const noexcept { return reasons_; }

    private:
        Type type_ = NONE;
        std::vector<std::string> reasons_;
    };

    AuthCert() { serial.fill(0xff); }

    // Adds a failure, creating the record on first use.
    void add_failure(int depth, Failure::Type type, const std::string& reason);
    // True when a failure of a type other than NONE was recorded.
    bool is_fail() const noexcept { return failure && failure->type() != Failure::NONE; }

    bool defined = false;
    std::string sni;
    std::string cn;
    // Unsigned big-endian, left-padded with zeros; all 0xFF while unknown.
    std::array<std::uint8_t, 20> serial;
    std::array<std::uint8_t, 20> digest{};
    std::unique_ptr<Failure> failure;
    std::unique_ptr<X509Track::Set> x509_track;
    std::unique_ptr<SNI::Metadata> sni_metadata;
};

}  // namespace corvane
