#pragma once
// The value bytes of one kept EXIF entry. A photo keeps dozens of these and most
// hold no more than 8 bytes: those live in the object itself, without an
// allocation of their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

class TIERawBytes {
public:
    TIERawBytes() = default;
    TIERawBytes(const uint8_t* bytes, size_t n) { assign(bytes, n); }
    // Implicit: a byte vector stands for its bytes wherever raw bytes are asked for.
    TIERawBytes(const std::vector<uint8_t>& bytes) { assign(bytes.data(), bytes.size()); }
    TIERawBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
    TIERawBytes(const TIERawBytes& other) { assign(other.data(), other.size()); }
    TIERawBytes(TIERawBytes&& other) noexcept { MoveFrom(other); }
    TIERawBytes& operator=(const TIERawBytes& other)
    {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    TIERawBytes& operator=(TIERawBytes&& other) noexcept
    {
        if (this != &other) MoveFrom(other);
        return *this;
    }

    // n bytes of value 0.
    void assign_zeros(size_t n)
    {
        Allocate(n);
        std::memset(data(), 0, n);
    }
    void assign(const uint8_t* bytes, size_t n)
    {
        Allocate(n);
        if (n) std::memcpy(data(), bytes, n);
    }

    uint8_t* data() { return fHeap ? fHeap.get() : fInline; }
    const uint8_t* data() const { return fHeap ? fHeap.get() : fInline; }
    size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + fSize; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + fSize; }

    friend bool operator==(const TIERawBytes& a, const TIERawBytes& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const TIERawBytes& a, const std::vector<uint8_t>& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static constexpr size_t kInline = 8;

    // Room for n bytes; their values are left to the caller.
    void Allocate(size_t n)
    {
        if (n <= kInline)
            fHeap.reset();
        else if (!fHeap || n > fSize)
            fHeap.reset(new uint8_t[n]);
        fSize = n;
    }
    void MoveFrom(TIERawBytes& other)
    {
        fHeap = std::move(other.fHeap);
        std::memcpy(fInline, other.fInline, kInline);
        fSize = other.fSize;
        other.fSize = 0;
    }

    size_t fSize = 0;
    uint8_t fInline[kInline] = {};
    std::unique_ptr<uint8_t[]> fHeap;
};
