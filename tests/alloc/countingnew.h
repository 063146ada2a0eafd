#pragma once
// Replaces the global operator new and delete of a test program to follow the
// bytes in use and their peak. Include it in exactly one file of each program.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace countingnew {
namespace {

// Every block carries its size in a header of one maximal alignment.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gPeak{0};

void* Allocate(size_t n)
{
    void* p = std::malloc(n + kHeader);
    if (!p) return nullptr;
    *static_cast<size_t*>(p) = n;
    const size_t now = gInUse.fetch_add(n) + n;
    size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + kHeader;
}

void Release(void* q)
{
    if (!q) return;
    void* p = static_cast<char*>(q) - kHeader;
    gInUse.fetch_sub(*static_cast<size_t*>(p));
    std::free(p);
}

} // namespace

inline size_t InUse() { return gInUse.load(); }

// The peak of the bytes in use since its creation, above what was in use then.
class PeakSince {
public:
    PeakSince() : fBefore(gInUse.load()) { gPeak.store(fBefore); }
    size_t Bytes() const { return gPeak.load() - fBefore; }

private:
    size_t fBefore;
};

} // namespace countingnew

void* operator new(size_t n)
{
    if (void* p = countingnew::Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    if (void* p = countingnew::Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countingnew::Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countingnew::Allocate(n); }
void operator delete(void* p) noexcept { countingnew::Release(p); }
void operator delete[](void* p) noexcept { countingnew::Release(p); }
void operator delete(void* p, size_t) noexcept { countingnew::Release(p); }
void operator delete[](void* p, size_t) noexcept { countingnew::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countingnew::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countingnew::Release(p); }
