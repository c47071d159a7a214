#pragma once
// A counted reference to an immutable OpenSSL object (certificate, CRL, key): copies share the object
// through OpenSSL's own reference count, and the last holder frees it.

#include <utility>

namespace corvane::OpenSSLPKI {

template <typename T, int (*UpRef)(T*), void (*Free)(T*)>
class SharedHandle {
public:
    SharedHandle() noexcept = default;
    // Takes ownership of `p` (may be null).
    explicit SharedHandle(T* p) noexcept : p_(p) {}
    SharedHandle(const SharedHandle& o) noexcept : p_(o.p_)
    {
        if (p_)
            UpRef(p_);
    }
    SharedHandle(SharedHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    SharedHandle& operator=(SharedHandle o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SharedHandle() { Free(p_); }

    // Replaces the held object by `p`, taking ownership of it.
    void reset(T* p = nullptr) noexcept { SharedHandle(p).swap(*this); }
    void swap(SharedHandle& o) noexcept { std::swap(p_, o.p_); }
    T* get() const noexcept { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace corvane::OpenSSLPKI
