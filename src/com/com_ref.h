// SPDX-License-Identifier: MIT
// One counted reference to a COM interface, released when its holder goes out of scope, is given
// another reference or is reset. The one way the Windows modules hold COM objects: the regular
// expressions' component and its matches, the banner's decoder, the browser control and the
// site object of ours that hosts it.
#pragma once

#include <unknwn.h>

namespace zv {

template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference that the caller holds (a new object of ours, or one handed out).
    explicit ComRef(T* adopted) : p_(adopted) {}
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : p_(other.Detach()) {}
    ComRef& operator=(ComRef&& other) noexcept
    {
        if (this != &other) {
            Reset();
            p_ = other.Detach();
        }
        return *this;
    }

    // A reference of its own to an object that someone else holds (AddRef); empty for null.
    static ComRef Share(T* p)
    {
        if (p) p->AddRef();
        return ComRef(p);
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // For a call that hands out a new reference: the old one is released first.
    T** Put()
    {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // Hands the reference over to the caller.
    T* Detach()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

    // Releases the reference. The holder is empty before Release runs, so that whatever the
    // release sets off finds no reference here.
    void Reset()
    {
        if (T* p = Detach()) p->Release();
    }

private:
    T* p_ = nullptr;
};

}  // namespace zv
