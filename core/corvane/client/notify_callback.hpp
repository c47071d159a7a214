#pragma once
// What a client session tells the connection driver that owns it. The session holds the driver as a plain
// pointer that it neither counts nor frees; every call comes on the connection's event-loop thread.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

namespace corvane::ClientProto {

class NotifyCallback {
public:
    // 1, 2.
    virtual ~NotifyCallback() = default;
    // 3. The session stopped with its terminate flag; its fatal_error and fatal_text say why.
    virtual void session_terminated() = 0;
    // 4. The pushed options are applied and the tunnel is up; CONNECTED follows.
    virtual void session_connected() = 0;
    // 5. The server answered "AUTH_PENDING" with a time-out of `seconds`.
    virtual void auth_pending_extend(int seconds) = 0;
    // 6. A renegotiated key became active.
    virtual void session_renegotiated() = 0;
};

}  // namespace corvane::ClientProto
