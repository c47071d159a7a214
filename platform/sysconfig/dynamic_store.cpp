/*
 * Reports changes of the console user to a callback on a dispatch queue. Each attach() makes an
 * Attachment, which subscribes to the console user source; an event there goes to changed(), which
 * queues a look, compares the result with the last user seen and, through the gate, has the store
 * deliver. The store's mutex guards its keys and current attachment, the attachment's own mutex
 * guards what the queued blocks share. Detaching closes the gate before the subscription goes, and
 * the destructor detaches before it releases the context's info.
 */
#include "platform/sysconfig/dynamic_store.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/sysconfig/console_user.hpp"

namespace platform::sysconfig {

using namespace foundation;

namespace {

const CFTypeID kDynamicStoreType = CFRegisterTypeID();

CFStringRef consoleUserKey()
{
    return CRVN_CFSTR("Console/User");
}

class DynamicStore;

// What an attachment shares with the blocks it queues; outlives the store when a block is still queued.
struct Attachment {
    const DynamicStore* store;  // used only inside the gate, which closes before the store goes
    std::shared_ptr<dispatch::Queue> queue;
    dispatch::DeliveryGate gate;
    // Held here so that dropping the attachment also ends the source's calls.
    std::shared_ptr<void> subscription;
    // Guards `last` and `pending`; the other members are set up in attach().
    std::mutex mutex;
    std::optional<ConsoleUser> last;
    bool pending = false;
};

class DynamicStore : public CFObject {
public:
    DynamicStore(SCDynamicStoreCallBack callout, const SCDynamicStoreContext* context)
        : callout_(callout), context_(context ? *context : SCDynamicStoreContext{0, nullptr, nullptr, nullptr, nullptr})
    {
        // The pointer that retain returns replaces the one passed in, and is what the callout and
        // release later get.
        if (context_.retain && context_.info)
            context_.info = const_cast<void*>(context_.retain(context_.info));
    }

    ~DynamicStore() override
    {
        // Has to come first: once it returns no callout can still be using the info released
        // below.
        attach(nullptr);
        if (context_.release && context_.info)
            context_.release(context_.info);
    }

    CFTypeID typeID() const override { return kDynamicStoreType; }

    // Replaces the earlier choice rather than adding to it: a list without the console-user key,
    // an empty one included, turns reporting off.
    bool setKeys(CFArrayRef keys)
    {
        bool console = false;
        const CFStringRef key = consoleUserKey();
        for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i)
            console = console || CFEqual(CFArrayGetValueAtIndex(keys, i), key);
        std::lock_guard lock(mutex_);
        watchesConsole_ = console;
        return true;
    }

    // Attaches to `queue` (null: detaches). Returns after the old attachment delivers no more.
    void attach(std::shared_ptr<dispatch::Queue> queue) const
    {
        std::shared_ptr<Attachment> fresh;
        if (queue) {
            fresh = std::make_shared<Attachment>();
            fresh->store = this;
            fresh->queue = std::move(queue);
            auto source = consoleUserSource();
            // The user at attach time is the baseline, so attaching does not by itself cause a
            // callback.
            fresh->last = source->current();
            // Weak because the attachment owns the subscription, which owns this callback; a
            // strong pointer would make a cycle and keep both alive.
            std::weak_ptr<Attachment> weak = fresh;
            fresh->subscription = source->subscribe([weak, source] {
                if (auto attachment = weak.lock())
                    changed(attachment, source);
            });
        }
        std::shared_ptr<Attachment> old;
        {
            std::lock_guard lock(mutex_);
            // Only the exchange happens under the lock. deliver() takes mutex_ inside the gate, so
            // closing the gate with it held could wait forever for a delivery that is itself
            // waiting for the lock.
            old = std::exchange(attachment_, std::move(fresh));
        }
        if (old) {
            old->gate.close();
            old->subscription.reset();
        }
    }

    // On any thread (a file watch calls on the I/O loop): queues one look at the console user unless
    // one is queued already. The look reads files and the user database, so it runs on the store's
    // queue, and calls back only when the user really changed.
    static void changed(const std::shared_ptr<Attachment>& a, const std::shared_ptr<ConsoleUserSource>& source)
    {
        {
            std::lock_guard lock(a->mutex);
            if (a->pending || a->gate.isClosed())
                return;
            a->pending = true;
        }
        // The block owns the attachment and the source, so both last until it has run, even if the
        // store is gone by then.
        a->queue->async([a, source] {
            {
                // Cleared before the look: a change while it reads queues another.
                std::lock_guard lock(a->mutex);
                a->pending = false;
            }
            // Read without the mutex, so that threads reporting further changes do not wait for
            // file reads.
            auto now = source->current();
            {
                std::lock_guard lock(a->mutex);
                // Compares with the last look, not with each event: a switch from 1000 to 1001 and
                // back before the look runs calls nobody.
                if (now == a->last)
                    return;
                // Moves on even when deliver() then finds the key unwatched, so that change is not
                // reported later either.
                a->last = std::move(now);
            }
            a->gate.run([&] { a->store->deliver(); });
        });
    }

private:
    void deliver() const
    {
        {
            // Released before the callout, which may then call back into the store to set keys or
            // change the queue; those take this same mutex, which is not recursive.
            std::lock_guard lock(mutex_);
            if (!watchesConsole_ || !callout_)
                return;
        }
        const void* keys[] = {consoleUserKey()};
        CFArrayRef changed = CFArrayCreate(kCFAllocatorDefault, keys, 1, &kCFTypeArrayCallBacks);
        // Releases the array also when the callout throws. A callout that wants the keys for
        // longer must retain them.
        struct Release {
            CFArrayRef array;
            ~Release() { CFRelease(array); }
        } release{changed};
        callout_(ref<SCDynamicStoreRef>(this), changed, context_.info);
    }

    const SCDynamicStoreCallBack callout_;
    SCDynamicStoreContext context_;
    mutable std::mutex mutex_;
    bool watchesConsole_ = false;
    mutable std::shared_ptr<Attachment> attachment_;
};

// Null for a CF object of another type, which the calls below turn into a false result.
const DynamicStore* storeOf(SCDynamicStoreRef store)
{
    return dynamic_cast<const DynamicStore*>(CFObject::from(store));
}

}  // namespace

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context)
{
    return CFObject::ref<SCDynamicStoreRef>(new DynamicStore(callout, context));
}

CFStringRef SCDynamicStoreKeyCreateConsoleUser(CFAllocatorRef)
{
    // Retained so that the caller's CFRelease is balanced and the shared key stays.
    return static_cast<CFStringRef>(CFRetain(consoleUserKey()));
}

Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys, CFArrayRef patterns)
{
    const auto* s = storeOf(store);
    // Fails before setKeys, so the keys set earlier stay in force.
    if (!s || CFArrayGetCount(patterns) > 0)
        return false;
    return const_cast<DynamicStore*>(s)->setKeys(keys);
}

Boolean SCDynamicStoreWatchConsoleUser(SCDynamicStoreRef store)
{
    CFStringRef key = SCDynamicStoreKeyCreateConsoleUser(nullptr);
    const void* keys[] = {key};
    CFArrayRef array = CFArrayCreate(nullptr, keys, 1, &kCFTypeArrayCallBacks);
    const Boolean watching = SCDynamicStoreSetNotificationKeys(store, array, nullptr);
    // Can go at once: setKeys keeps only a flag, not the array or its keys.
    CFRelease(array);
    CFRelease(key);
    return watching;
}

Boolean SCDynamicStoreSetDispatchQueue(SCDynamicStoreRef store, std::shared_ptr<dispatch::Queue> queue)
{
    const auto* s = storeOf(store);
    if (!s)
        return false;
    s->attach(std::move(queue));
    return true;
}

CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef, uid_t* uid, gid_t* gid)
{
    // Asks the source anew, whatever the store last reported, so inside a callback it can already
    // name a later user.
    const auto user = consoleUserSource()->current();
    if (!user)
        return nullptr;
    if (uid)
        *uid = user->uid;
    if (gid)
        *gid = user->gid;
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(user->name.data()),
                                   static_cast<CFIndex>(user->name.size()), kCFStringEncodingUTF8, false);
}

}  // namespace platform::sysconfig
