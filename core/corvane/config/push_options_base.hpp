#pragma once
// Profile options merged into every server push: the client options fill the three lists from the
// profile, and the pushed-option list (option_list_continuation.hpp) merges them in.

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class PushOptionsBase : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<PushOptionsBase>;

    OptionList merge;      // "dns": merged with what the server pushes
    OptionList multi;      // routes, gateway redirection, DHCP options: the profile's come first
    OptionList singleton;  // options the profile supplies only when the server pushed none of that name
};

}  // namespace corvane
