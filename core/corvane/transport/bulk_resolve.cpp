#include "core/corvane/transport/bulk_resolve.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/corvane/foundation/log.hpp"

namespace corvane {

RemoteList::BulkResolve::BulkResolve(asio::io_context& io_context, RemoteList::Ptr remote_list,
                                     SessionStats::Ptr stats)
    : AsyncResolvableTCP(io_context), remote_list_(std::move(remote_list)), stats_(std::move(stats))
{
    remote_list_->reset_position();
}

void RemoteList::BulkResolve::start(NotifyCallback* notify_callback)
{
    if (!notify_callback)
        return;
    if (notify_callback_ || remote_list_->empty() || !remote_list_->enable_cache_) {
        notify_callback->bulk_resolve_done();
        return;
    }
    notify_callback_ = notify_callback;
    index_ = 0;
    resolve_next();
}

void RemoteList::BulkResolve::cancel()
{
    notify_callback_ = nullptr;
    index_ = 0;
    cancel_lookup();
}

void RemoteList::BulkResolve::resolve_next()
{
    const std::vector<Item::Ptr>& items = remote_list_->items_;
    while (index_ < items.size()) {
        const Item::Ptr item = items[index_];
        try {
            if (item->needs_resolve(now_seconds())) {
                // The loop must not run out of work while the only thing left is a lookup thread.
                hold_loop();
                start_lookup(item->actual_host(), item->server_port);
                return;
            }
            ++index_;
        } catch (const std::exception& e) {
            // No lookup thread: the server counts as not resolved, and the run goes on.
            ++index_;
            lookup_failed(*item, e.what());
        }
    }

    cancel_lookup();
    if (std::any_of(items.begin(), items.end(), [](const Item::Ptr& i) { return i->has_addresses(); }))
        prune_unresolved();
    NotifyCallback* notify_callback = std::exchange(notify_callback_, nullptr);
    index_ = 0;
    // Last: the callback may start another run or release this resolver.
    notify_callback->bulk_resolve_done();
}

void RemoteList::BulkResolve::resolve_done(const std::error_code& error, const results_type& results)
{
    if (!notify_callback_ || index_ >= remote_list_->items_.size())
        return;
    const Item::Ptr item = remote_list_->items_[index_++];
    try {
        if (error)
            lookup_failed(*item, error.message());
        else
            store_results(*item, results);
    } catch (const std::exception& e) {
        lookup_failed(*item, e.what());
    }
    resolve_next();
}

void RemoteList::BulkResolve::lookup_failed(const Item& item, const std::string& message)
{
    try {
        CRVN_LOG("DNS bulk-resolve error on " << item.actual_host() << ": " << message);
        stats_->error(Error::RESOLVE_ERROR);
    } catch (...) {
        // Reporting must not end the run: the driver waits for its notification.
    }
}

void RemoteList::BulkResolve::store_results(const Item& looked_up, const results_type& results)
{
    RemoteList& list = *remote_list_;
    const Item* current =
        list.item_index_ < list.items_.size() ? list.items_[list.item_index_].get() : nullptr;
    RandomAPI* rng = list.random_ ? list.rng_.get() : nullptr;
    const std::int64_t now = now_seconds();
    // Copied: `looked_up` is one of the items updated below.
    const std::string server_host = looked_up.server_host;
    const std::string random_host = looked_up.random_host;
    for (const Item::Ptr& item : list.items_) {
        if (!item->needs_resolve(now) || item->server_host != server_host)
            continue;
        if (item.get() == current)
            list.addr_index_ = 0;
        item->set_endpoint_range(results, rng, list.cache_lifetime_);
        item->random_host = random_host;
    }
}

void RemoteList::BulkResolve::prune_unresolved()
{
    RemoteList& list = *remote_list_;
    const Item::Ptr current =
        list.item_index_ < list.items_.size() ? list.items_[list.item_index_] : Item::Ptr();
    std::erase_if(list.items_, [](const Item::Ptr& i) { return !i->has_addresses(); });
    const auto kept = std::find(list.items_.begin(), list.items_.end(), current);
    if (current && kept != list.items_.end())
        list.item_index_ = static_cast<std::size_t>(kept - list.items_.begin());
    else
        // The current server went with the unresolved ones: start again from the first server left.
        list.reset_position();
}

}  // namespace corvane
