#pragma once
// Device posture and external keys through the privileged helper tool. A server runs a posture check
// over the application-control channel: JSON messages under the protocol "dpc1". The extension does not
// judge posture itself; the router hands each request to the helper ("rootaide", helper_client.hpp) and
// relays the helper's answer to the server. The same helper serves the external-key requests of the TLS
// handshake (the certificate to present, signatures with its key), chosen by the certificate issuers
// that the last posture request named.
//
// Messages from the server: {"dpc_status": {...}} is only logged; {"dpc_request": {...}} goes to the
// helper as {"dpc_request": <the request with "user_id" set to the console user's id, or "">}, and the
// helper's "dpc_response" comes back to the server as {"dpc_response": <it, or null>}. A malformed
// message is answered {"dpc_response":{"errors":[{"description":<text>,"location":"dpc1"}]}}; a helper
// failure only logged (the server's own time-out applies). All JSON is compact (helper_client.hpp).
// Every log line goes through logCore, so it reaches the agent's log spool too.
//
// Thread safety: posture messages are processed one at a time on the serial queue "corvane.dpc.router"
// (a helper request waits up to 30 s); the external-key requests run on their caller's thread and block
// it for up to 90 s. The remembered issuers and correlation id are guarded by the router's lock. The
// delegate is held weakly and called on the main queue only; when it is gone nothing is sent. No
// exception leaves the router.

#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

#include "platform/dispatch/queue.hpp"

class DpcRouter;

// The provider: sends the router's answers to the server and starts the core's external-key
// certificate check. Both run on the main queue.
class DpcRouterDelegate {
public:
    virtual ~DpcRouterDelegate() = default;
    virtual void sendAppControlProtocol(DpcRouter& router, const std::string& protocol, const std::string& message) = 0;
    virtual void dpcRouterStartEpkiCertCheck(DpcRouter& router) = 0;
};

class DpcRouter : public std::enable_shared_from_this<DpcRouter> {
public:
    static constexpr const char* kProtocol = "dpc1";
    static constexpr double kPostureTimeout = 30;
    static constexpr double kExternalKeyTimeout = 90;

    static std::shared_ptr<DpcRouter> initWithDelegate(std::weak_ptr<DpcRouterDelegate> delegate);

    // Queues the server's payload on the router's queue and returns.
    void handleDpc1Payload(std::string payload);
    // The posture path for one payload; on the router's queue.
    void processDpc1Payload(const std::string& payload);
    // Sends the error answer with `text` ("unknown" when null).
    void sendDpc1ErrorResponse(const char* text);

    // The helper's certificate (PEM) and chain for the issuers of the last posture request; false with
    // `error` set when there is none. Blocks up to 90 s.
    bool processEpkiCert(std::string* cert, std::string* chain, std::string* error);
    // The helper's signature of `dataB64`; empty with `error` set on failure. Blocks up to 90 s.
    std::string processEpkiSignDigestB64(const std::string& dataB64, const std::string& algorithm,
                                         const std::string& hashalg, const std::string& saltlen, std::string* error);

    std::shared_ptr<DpcRouterDelegate> delegate() const;
    void setDelegate(std::weak_ptr<DpcRouterDelegate> delegate);

private:
    struct Private {};

public:
    DpcRouter(Private, std::weak_ptr<DpcRouterDelegate> delegate);

private:
    // Sends `message` to the server through the delegate, on the main queue.
    void sendToServer(std::string message);
    void startCertCheck();
    // One external-key request ("epki_signature" holding the issuers and `fields` for a signature, else
    // "epki_certificate"): true with the helper's "dpc_response" in `response`, or false with `error` set.
    bool askForExternalKey(bool signature, Json::Value fields, Json::Value& response, std::string* error);

    const std::shared_ptr<platform::dispatch::Queue> queue_;
    // Guards the delegate and the three remembered values; never held while calling out.
    mutable std::mutex lock_;
    std::weak_ptr<DpcRouterDelegate> delegate_;
    std::string correlationId_;
    Json::Value certIssuers_;
    Json::Value signIssuers_;
};
