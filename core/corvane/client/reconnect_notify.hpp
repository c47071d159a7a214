#pragma once
// How the embedding client decides what a connection time-out does: the connection driver asks it when
// its connection timer expires. The client options hold it (possibly absent) for the driver.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

namespace corvane
{

class ReconnectNotify
{
public:
    // 1, 2.
    virtual ~ReconnectNotify() = default;
    // 3. True: pause the connection instead of ending it.
    virtual bool pause_on_connection_timeout() = 0;
};

}  // namespace corvane
