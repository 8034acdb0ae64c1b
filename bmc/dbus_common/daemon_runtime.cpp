// SPDX-License-Identifier: Apache-2.0
// The C++ run-time pieces the D-Bus daemons take from the standard library
// when it is linked in statically, defined here instead so that no part of
// the exception run-time (unwinder, personality routine, terminate handler
// with its demangler) is linked or loaded.
//
// The daemons are compiled without exceptions; their failures travel as
// values (SdBusError in a Result). What remains are the library's own
// "impossible" errors (allocation failure, a length past max_size(), an
// index out of range): each is written to the journal at priority 3, as
// the daemons' other errors are, and ends the daemon, as an uncaught
// exception would; the service manager restarts it.
//
// Every form of the replaceable allocation functions is defined, the
// over-aligned ones (std::align_val_t) included: the library's own
// allocation functions are built with exceptions and throw std::bad_alloc,
// so a single one pulled in (by a container of an over-aligned type, say)
// brings the whole exception run-time back. The link-time check beside
// this file (no_exception_runtime.ld) fails the link when that happens.
// Compiled into the daemons' executables only, never into the tests.
#include "journal.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace
{

[[noreturn]] void fail(const char* error)
{
    korv::dbus::journalLog(3, "Fatal C++ library error", "ERROR=%s", error);
    std::abort();
}

void* allocate(std::size_t size) noexcept
{
    // malloc(0) may return null; every new must give a distinct pointer.
    return std::malloc(size != 0 ? size : 1);
}

void* allocateOrFail(std::size_t size)
{
    void* p = allocate(size);
    if (p == nullptr)
    {
        fail("out of memory");
    }
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    // posix_memalign wants a power of two that is a multiple of the size
    // of a pointer; every alignment the language asks for is a power of
    // two.
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*))
    {
        align = sizeof(void*);
    }
    void* p = nullptr;
    if (posix_memalign(&p, align, size != 0 ? size : 1) != 0)
    {
        return nullptr;
    }
    return p;
}

void* allocateAlignedOrFail(std::size_t size, std::align_val_t alignment)
{
    void* p = allocateAligned(size, alignment);
    if (p == nullptr)
    {
        fail("out of memory");
    }
    return p;
}

} // namespace

// The replaceable global allocation functions.
void* operator new(std::size_t size)
{
    return allocateOrFail(size);
}

void* operator new[](std::size_t size)
{
    return allocateOrFail(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

// The over-aligned forms (alignment above __STDCPP_DEFAULT_NEW_ALIGNMENT__).
// posix_memalign's blocks are released with free() like the others.
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrFail(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrFail(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept
{
    std::free(p);
}

// The library's error reporters, which its headers call where they would
// throw (libstdc++ leaves them to the program when it runs without
// exceptions). The whole family is defined, so that the library's own
// throwing definitions are not pulled in for any of them. They are weak:
// when a library part that throws is pulled in anyway (a string stream
// brings the library's system_error.o, which holds one of them), its
// definitions take over quietly instead of failing the link with a
// "multiple definition" that hides the cause, and the link-time check
// names the exception run-time they bring.
namespace std
{

[[gnu::weak]] void __throw_bad_exception()
{
    fail("bad_exception");
}
[[gnu::weak]] void __throw_bad_alloc()
{
    fail("bad_alloc");
}
[[gnu::weak]] void __throw_bad_array_new_length()
{
    fail("bad_array_new_length");
}
[[gnu::weak]] void __throw_bad_cast()
{
    fail("bad_cast");
}
[[gnu::weak]] void __throw_bad_typeid()
{
    fail("bad_typeid");
}
[[gnu::weak]] void __throw_logic_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_domain_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_invalid_argument(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_length_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_out_of_range(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_out_of_range_fmt(const char* format, ...)
{
    // The library's formats use only %s and the %zu/%lu family.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fail(text);
}
[[gnu::weak]] void __throw_runtime_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_range_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_overflow_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_underflow_error(const char* what)
{
    fail(what);
}
[[gnu::weak]] void __throw_system_error(int)
{
    fail("system_error");
}
[[gnu::weak]] void __throw_future_error(int)
{
    fail("future_error");
}
[[gnu::weak]] void __throw_bad_function_call()
{
    fail("bad_function_call");
}

} // namespace std

// The text type's members, every one of them instantiated here from the
// library's headers and so compiled without exceptions; the linker drops
// the ones no daemon calls (sections per function).
//
// With GCC 12's headers in C++20 mode this adds nothing: they leave out
// their "extern template class basic_string<char>" declaration there, so
// every source instantiates the members it uses itself. Before C++20, and
// in C++20 too with the headers of GCC 13 and later (which a Yocto
// scarthgap image build uses), that declaration is in force: the sources
// then call the library's prebuilt members instead, whose exception tables
// bring in the personality routine and with it the whole exception
// run-time. Defined here, the members are found before the library is
// searched, and the library's are never linked. Keep it: without it such a
// toolchain's link fails the check of no_exception_runtime.ld.
template class std::basic_string<char>;
