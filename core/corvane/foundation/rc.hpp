#pragma once
// Intrusive reference counting. A counted object carries its own count and deletes itself through its
// virtual destructor when the last RCPtr lets go. Objects that stay on the core's event-loop thread use
// the plain count; the few that other threads also hold (events, statistics, resolver records) use the
// atomic one.

#include <atomic>
#include <cstdint>
#include <utility>

namespace corvane {

class thread_unsafe_refcount {
public:
    void operator++() noexcept { ++c_; }
    // Returns the count before the decrement.
    std::int64_t dec() noexcept { return c_--; }
    std::int64_t count() const noexcept { return c_; }

private:
    std::int64_t c_ = 0;
};

class thread_safe_refcount {
public:
    void operator++() noexcept { c_.fetch_add(1, std::memory_order_seq_cst); }
    std::int64_t dec() noexcept { return c_.fetch_sub(1, std::memory_order_seq_cst); }
    std::int64_t count() const noexcept { return c_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> c_{0};
};

template <typename Policy>
class RC {
public:
    using refcount_policy = Policy;
    RC() noexcept = default;
    RC(const RC&) = delete;
    RC& operator=(const RC&) = delete;
    virtual ~RC() = default;

    std::int64_t use_count() const noexcept { return refcount_.count(); }

    void add_ref() const noexcept { ++refcount_; }
    // Releases one reference; deletes the object when it was the last.
    void release() const noexcept
    {
        // The virtual destructor deletes the whole object even when RC is not its first base (RcEnable);
        // g++ 12 misreads the devirtualised call as freeing an interior pointer, so its warning is off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
        if (refcount_.dec() == 1)
            delete this;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }

private:
    mutable Policy refcount_;
};

// Like RC, but a copy of the object starts with its own count at 0 instead of copying the count.
template <typename Policy = thread_unsafe_refcount>
class RCCopyable {
public:
    using refcount_policy = Policy;
    RCCopyable() noexcept = default;
    RCCopyable(const RCCopyable&) noexcept {}
    RCCopyable(RCCopyable&&) noexcept {}
    RCCopyable& operator=(const RCCopyable&) noexcept { return *this; }
    RCCopyable& operator=(RCCopyable&&) noexcept { return *this; }
    virtual ~RCCopyable() = default;

    std::int64_t use_count() const noexcept { return refcount_.count(); }
    void add_ref() const noexcept { ++refcount_; }
    void release() const noexcept
    {
        if (refcount_.dec() == 1)
            delete this;
    }

private:
    mutable Policy refcount_;
};

// Adds a count to a class that has none, by deriving from both.
template <typename T, typename R = RC<thread_unsafe_refcount>>
class RcEnable : public T, public R {
public:
    using T::T;
    RcEnable() = default;
    RcEnable(const T& t) : T(t) {}
    RcEnable(T&& t) : T(std::move(t)) {}
};

// Smart pointer holding one reference of an intrusively counted object.
template <typename T>
class RCPtr {
public:
    using element_type = T;

    RCPtr() noexcept = default;
    RCPtr(std::nullptr_t) noexcept {}
    RCPtr(T* p, bool add_ref = true) noexcept : p_(p)
    {
        if (p_ && add_ref)
            p_->add_ref();
    }
    RCPtr(const RCPtr& o) noexcept : RCPtr(o.p_) {}
    RCPtr(RCPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <typename U>
    RCPtr(const RCPtr<U>& o) noexcept : RCPtr(o.get())
    {
    }
    template <typename U>
    RCPtr(RCPtr<U>&& o) noexcept : p_(o.detach())
    {
    }
    ~RCPtr()
    {
        if (p_)
            p_->release();
    }

    RCPtr& operator=(const RCPtr& o) noexcept
    {
        RCPtr(o).swap(*this);
        return *this;
    }
    RCPtr& operator=(RCPtr&& o) noexcept
    {
        RCPtr(std::move(o)).swap(*this);
        return *this;
    }

    void reset() noexcept { RCPtr().swap(*this); }
    void reset(T* p) noexcept { RCPtr(p).swap(*this); }
    void swap(RCPtr& o) noexcept { std::swap(p_, o.p_); }
    // Gives up the reference without releasing it.
    T* detach() noexcept { return std::exchange(p_, nullptr); }

    T* get() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    std::int64_t use_count() const noexcept { return p_ ? p_->use_count() : 0; }

    template <typename U>
    RCPtr<U> static_pointer_cast() const noexcept
    {
        return RCPtr<U>(static_cast<U*>(p_));
    }
    template <typename U>
    RCPtr<U> dynamic_pointer_cast() const noexcept
    {
        return RCPtr<U>(dynamic_cast<U*>(p_));
    }

    friend bool operator==(const RCPtr& a, const RCPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const RCPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

template <typename T, typename... Args>
RCPtr<T> make_rc(Args&&... args)
{
    return RCPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace corvane
