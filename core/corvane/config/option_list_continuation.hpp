#pragma once
// The client's accumulating pushed-option list. A server may push its options in several messages, each
// carrying "push-continuation 2" while more follow; every message passes through the pushed-options
// filter, and when the last has arrived the list completes with the profile's singleton options that the
// server did not push. The profile's multi options (routes and the like) come first, ahead of the pushed
// ones.
//
// Later update messages change part of a completed list by name: an option of the update replaces all
// options of its name (further messages of the same update add to the new ones), a name written "-name"
// removes them, and "?name" marks an option this client may ignore when it cannot update it. Only the
// names in updatable_options() can be updated; any other name without '?' refuses the update before
// anything changes.
//
// Used on the client's event-loop thread only. The name index is current once the list is complete.

#include <exception>

#include "core/corvane/config/option_name_set.hpp"
#include "core/corvane/config/push_options_base.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/option_list.hpp"

namespace corvane {

class OptionListContinuation : public OptionList {
public:
    // A message arrived for a complete list.
    class olc_complete : public std::exception {
    public:
        const char* what() const noexcept override { return "olc_complete"; }
    };
    // "push_update_unsupported_option: <names joined by ','>": an update names options that cannot be
    // updated.
    CRVN_EXCEPTION(push_update_unsupported_option);

    // The 16 option names an update may change.
    static const OptionNameSet& updatable_options();

    // Starts empty, or with the push base's multi list when one is given.
    explicit OptionListContinuation(PushOptionsBase::Ptr push_base = {});

    // Appends one pushed message through `filter` (every option when null); `update` is set for update
    // messages. Throws olc_complete when the list is complete, push_update_unsupported_option (this list
    // unchanged), option_error from the filter (the options taken so far stay), and
    // Option::RejectedException after returning this list to its freshly constructed contents.
    void add(OptionList message, const FilterBase* filter, bool update = false);

    // At least one message was added.
    bool partial() const noexcept { return partial_; }
    // The push (or the update) is complete; a further add() fails until reset_completion().
    bool complete() const noexcept { return complete_; }
    // Opens a complete list for an update sequence.
    void reset_completion() noexcept { complete_ = false; }
    // Ends an update sequence: the next update replaces options again instead of adding to them.
    void clear_updated_names() noexcept { update_list_.clear(); }

private:
    // Strips the update prefixes of `update`, drops its removals, and removes from this list every
    // option that the update replaces or removes.
    void merge_update(OptionList& update);
    // The message carries "push-continuation 2".
    static bool is_more_to_come(OptionList& message);
    // Appends each option of `other` whose name this list lacks (this index must be current).
    void extend_nonexistent(OptionList& other);

    bool partial_ = false;
    bool complete_ = false;
    PushOptionsBase::Ptr push_base_;
    OptionNameSet update_list_;  // names already replaced in the current update sequence
};

}  // namespace corvane
