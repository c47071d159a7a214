#pragma once
// An ordered, counted list of addresses (for example the DNS servers of a tunnel), shared by reference
// between the objects of one event-loop thread.

#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane::IP {

class AddrList : public std::vector<Addr>, public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<AddrList>;
};

}  // namespace corvane::IP
