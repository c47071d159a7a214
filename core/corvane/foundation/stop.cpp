/*
 * Keeps raw pointers to registered scopes in a list drained from the back. Each scope stores its
 * own index, so it unregisters without a search.
 */
#include "core/corvane/foundation/stop.hpp"

namespace corvane {

Stop::Scope::Scope(Stop* stop, std::function<void()> method) : stop_(stop), method_(std::move(method))
{
    if (stop_)
        stop_->add(this);
}

Stop::Scope::~Scope()
{
    if (stop_)
        stop_->remove(this);
}

void Stop::add(Scope* scope)
{
    const std::lock_guard lock(mutex_);
    if (stopped_) {
        if (scope->method_)
            scope->method_();
        return;
    }
    if (scopes_.size() > MAX_SCOPES)
        throw corvane_stop_limit();
    scope->index_ = static_cast<int>(scopes_.size());
    scopes_.push_back(scope);
}

void Stop::remove(Scope* scope) noexcept
{
    const std::lock_guard lock(mutex_);
    const int index = scope->index_;
    if (index < 0 || static_cast<std::size_t>(index) >= scopes_.size() || scopes_[index] != scope)
        return;
    // Emptied, not erased, so the indexes of later scopes stay right. Removing B from A, B, C
    // leaves A, null, C; removing C then shrinks the list to A.
    scopes_[index] = nullptr;
    scope->index_ = -1;
    while (!scopes_.empty() && scopes_.back() == nullptr)
        scopes_.pop_back();
}

void Stop::stop()
{
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    while (!scopes_.empty()) {
        Scope* scope = scopes_.back();
        // Unlisted before its function runs, so a nested or repeated stop() cannot run it twice.
        scopes_.pop_back();
        if (!scope)
            continue;
        scope->index_ = -1;
        if (scope->method_)
            scope->method_();
    }
}

bool Stop::is_stopped() const
{
    const std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace corvane
