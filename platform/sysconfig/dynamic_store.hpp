#pragma once
// The dynamic-store calls the programs make: the console user, and a store that reports changes of
// the console-user key on a dispatch queue. The store is a CF object (released with CFRelease).
//
// Callbacks run on the queue the store is attached to, one at a time, only when the console user
// really changed (changes close together may arrive as one). Once the store is detached
// (SCDynamicStoreSetDispatchQueue with null) or released, no callback starts and none still runs on
// another thread, so the context's info need not be owned by the store.

#include <sys/types.h>

#include <memory>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/core_foundation.hpp"

namespace platform::sysconfig {

using foundation::Boolean;
using foundation::CFAllocatorRef;
using foundation::CFArrayRef;
using foundation::CFIndex;
using foundation::CFStringRef;

using SCDynamicStoreRef = const struct SCDynamicStoreObject*;
using SCDynamicStoreCallBack = void (*)(SCDynamicStoreRef store, CFArrayRef changedKeys, void* info);

struct SCDynamicStoreContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};

// A new store; `context` (may be null) is copied, and its info retained with its retain callback when
// it has one. Never null.
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
// The key under which the console user is kept. Owned by the caller.
CFStringRef SCDynamicStoreKeyCreateConsoleUser(CFAllocatorRef allocator);
// The keys whose changes the store reports (only the console-user key ever changes here); patterns are
// not supported and make the call fail.
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys, CFArrayRef patterns);
// Makes the console-user key the one key the store reports (what the programs' watches all ask for).
Boolean SCDynamicStoreWatchConsoleUser(SCDynamicStoreRef store);
// Attaches the store to `queue`, or detaches it with null.
Boolean SCDynamicStoreSetDispatchQueue(SCDynamicStoreRef store, std::shared_ptr<dispatch::Queue> queue);
// The console user's name (owned by the caller) with its uid and gid (either pointer may be null);
// null, leaving them untouched, when nobody is at the console. `store` may be null.
CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid, gid_t* gid);

}  // namespace platform::sysconfig
