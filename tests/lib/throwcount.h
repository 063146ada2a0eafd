#pragma once
// Counts the C++ exceptions a test program throws, its libraries' included, by
// standing in for the runtime's __cxa_throw and passing each throw on to it.
// Include it in exactly one file of each program. Only where the C library
// finds the runtime's own function for it (glibc); elsewhere Available() is
// false and nothing is counted.
#include <atomic>

#if defined(__GLIBC__) && !defined(_WIN32)
#include <dlfcn.h>
#define VELLIMAP_COUNTS_THROWS 1
#endif

namespace throwcount {

inline std::atomic<long>& Thrown() {
    static std::atomic<long> count{0};
    return count;
}

inline bool Available() {
#ifdef VELLIMAP_COUNTS_THROWS
    return true;
#else
    return false;
#endif
}

// The exceptions thrown since the object was made.
class Since {
public:
    Since() : fBefore(Thrown().load()) {}
    long Count() const { return Thrown().load() - fBefore; }

private:
    long fBefore;
};

} // namespace throwcount

#ifdef VELLIMAP_COUNTS_THROWS
// The compiler's own declaration takes the type as void*.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    throwcount::Thrown().fetch_add(1);
    real(object, type, destroy);
    __builtin_unreachable();
}
#endif
