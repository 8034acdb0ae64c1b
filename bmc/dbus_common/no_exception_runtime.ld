/* SPDX-License-Identifier: Apache-2.0 */
/* The D-Bus daemons' link-time check: the C++ exception run-time must not
 * come back. It is given to the linker beside the objects (an implicit
 * linker script, which adds to the default one), by the one meson
 * dependency every daemon executable is built with.
 *
 * One source built without -fno-exceptions, or a part of the standard
 * library that throws (the library's own allocation functions, its string
 * streams, a member the library supplies prebuilt), makes the linker take
 * the personality routine, __cxa_throw and the unwinder from the static
 * C++ run-time: the daemon grows by tens of kilobytes and still loads the
 * same shared libraries, so nothing else would notice. Each symbol below
 * is defined only when that happened; the link then fails with the
 * message. The cure is in daemon_runtime.cpp and in the flags of the
 * dependency in meson.build beside this file.
 */
ASSERT(!DEFINED(__gxx_personality_v0), "C++ exception run-time linked in: the personality routine __gxx_personality_v0 (a source built without -fno-exceptions, or a library part built with exceptions); the D-Bus daemons are built without it (bmc/dbus_common/no_exception_runtime.ld)")
ASSERT(!DEFINED(__cxa_throw), "C++ exception run-time linked in: __cxa_throw (a throw, or a library part that throws, such as its own operator new or a string stream); the D-Bus daemons are built without it (bmc/dbus_common/no_exception_runtime.ld)")
ASSERT(!DEFINED(_Unwind_RaiseException), "C++ exception run-time linked in: the unwinder _Unwind_RaiseException; the D-Bus daemons are built without it (bmc/dbus_common/no_exception_runtime.ld)")
ASSERT(!DEFINED(_Unwind_Resume), "C++ exception run-time linked in: the unwinder _Unwind_Resume (clean-up code of a source built without -fno-exceptions); the D-Bus daemons are built without it (bmc/dbus_common/no_exception_runtime.ld)")
