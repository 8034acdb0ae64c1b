// SPDX-License-Identifier: Apache-2.0
// The C++ run-time pieces the D-Bus daemons take from the standard library
// when it is linked in statically, defined here instead so that no part of
// the exception run-time (unwinder, personality routine, terminate handler
// with its demangler) is linked or loaded.
//
// The daemons are compiled without exceptions; their failures travel as
// values (SdBusError in a Result). What remains are the library's own
// "impossible" errors (allocation failure, a length past max_size(), an
// index out of range): each is written to the journal and ends the daemon,
// as an uncaught exception would, and the service manager restarts it.
// Compiled into the daemons' executables only, never into the tests.
#include "journal.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace
{

[[noreturn]] void fail(const char* error)
{
    korv::dbus::journalLog(2, "Fatal C++ library error", "ERROR=%s", error);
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

// The library's error reporters, which its headers call where they would
// throw (libstdc++ leaves them to the program when it runs without
// exceptions). The whole family is defined, so that the library's own
// throwing definitions are never pulled in beside these.
namespace std
{

void __throw_bad_exception()
{
    fail("bad_exception");
}
void __throw_bad_alloc()
{
    fail("bad_alloc");
}
void __throw_bad_array_new_length()
{
    fail("bad_array_new_length");
}
void __throw_bad_cast()
{
    fail("bad_cast");
}
void __throw_bad_typeid()
{
    fail("bad_typeid");
}
void __throw_logic_error(const char* what)
{
    fail(what);
}
void __throw_domain_error(const char* what)
{
    fail(what);
}
void __throw_invalid_argument(const char* what)
{
    fail(what);
}
void __throw_length_error(const char* what)
{
    fail(what);
}
void __throw_out_of_range(const char* what)
{
    fail(what);
}
void __throw_out_of_range_fmt(const char* format, ...)
{
    // The library's formats use only %s and the %zu/%lu family.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fail(text);
}
void __throw_runtime_error(const char* what)
{
    fail(what);
}
void __throw_range_error(const char* what)
{
    fail(what);
}
void __throw_overflow_error(const char* what)
{
    fail(what);
}
void __throw_underflow_error(const char* what)
{
    fail(what);
}
void __throw_system_error(int)
{
    fail("system_error");
}
void __throw_future_error(int)
{
    fail("future_error");
}
void __throw_bad_function_call()
{
    fail("bad_function_call");
}

} // namespace std

// The text type's members, made here from the library's headers without
// exceptions; the library's prebuilt ones carry exception tables that
// would pull in the whole exception run-time.
template class std::basic_string<char>;
