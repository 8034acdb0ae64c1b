/** @file
  Host stand-in for the debug library: DEBUG ((Level, Format, ...)) hands
  the message to DebugPrint, which the harness formats as the firmware's
  print library does and records.

  The firmware's variable argument list carries no types, so there a
  conversion that does not fit its argument (%s given an ASCII string, %d
  given a UINT64) prints garbage without a word. Here every call of
  DebugPrint first tells the harness the C type of each argument, taken at
  compile time without evaluating the argument, so that the harness can
  tell such a conversion and fail the tests.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_STANDIN_DEBUG_LIB_H_
#define KORV_STANDIN_DEBUG_LIB_H_

#include <Base.h>

#define DEBUG_INIT 0x00000001
#define DEBUG_WARN 0x00000002
#define DEBUG_INFO 0x00000040
#define DEBUG_VERBOSE 0x00400000
#define DEBUG_ERROR 0x80000000

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...);

#define DEBUG(Expression)                                                      \
    do                                                                         \
    {                                                                          \
        DebugPrint Expression;                                                 \
    } while (FALSE)

//
// Harness only: what the firmware cannot know about the arguments.
//

/// The kinds of argument the print conversions tell apart.
typedef enum
{
    FakeDebugArgInt,     ///< int or narrower (promoted to int)
    FakeDebugArgNative,  ///< long: UINTN, INTN and EFI_STATUS on x64
    FakeDebugArg64,      ///< long long: UINT64, INT64
    FakeDebugArgAscii,   ///< CHAR8 *
    FakeDebugArgUcs2,    ///< CHAR16 *
    FakeDebugArgPointer, ///< any other pointer
    FakeDebugArgOther    ///< floating point, structures
} FAKE_DEBUG_ARG;

/// Notes the kinds of the next DebugPrint call's arguments, the format
/// first; the stand-in DebugPrint macro below calls it. EFIAPI like the
/// rest, so that the module calls nothing in the host's convention, whose
/// calls would make it save more registers than in the firmware.
VOID EFIAPI FakeDebugNoteArguments(UINTN Count, CONST UINT8* Kinds);

// On x64 UINTN is long, a type apart from UINT64 (long long); on IA32 it
// is int and passes as one.
// clang-format off
#define FAKE_DEBUG_ARG_KIND(Argument)                                          \
    _Generic((Argument),                                                       \
        CHAR8*: FakeDebugArgAscii,                                             \
        CONST CHAR8*: FakeDebugArgAscii,                                       \
        CHAR16*: FakeDebugArgUcs2,                                             \
        CONST CHAR16*: FakeDebugArgUcs2,                                       \
        long long: FakeDebugArg64,                                             \
        unsigned long long: FakeDebugArg64,                                    \
        long: FakeDebugArgNative,                                              \
        unsigned long: FakeDebugArgNative,                                     \
        float: FakeDebugArgOther,                                              \
        double: FakeDebugArgOther,                                             \
        long double: FakeDebugArgOther,                                        \
        default: FAKE_DEBUG_OTHER_KIND(Argument))
// clang-format on
// 5 is the class of pointers (also of arrays, which decay to them).
#define FAKE_DEBUG_OTHER_KIND(Argument)                                        \
    (__builtin_classify_type(Argument) == 5 ? FakeDebugArgPointer              \
     : sizeof(Argument) <= sizeof(int)      ? FakeDebugArgInt                  \
                                            : FakeDebugArgOther)

// The number of arguments (1 to 16) and their kinds, in order.
#define FAKE_DEBUG_COUNT(...)                                                  \
    FAKE_DEBUG_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,  \
                      4, 3, 2, 1, 0)
#define FAKE_DEBUG_COUNT_(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12,   \
                          A13, A14, A15, A16, N, ...)                          \
    N
#define FAKE_DEBUG_JOIN(A, B) FAKE_DEBUG_JOIN_(A, B)
#define FAKE_DEBUG_JOIN_(A, B) A##B
#define FAKE_DEBUG_KINDS(...)                                                  \
    FAKE_DEBUG_JOIN(FAKE_DEBUG_KINDS_, FAKE_DEBUG_COUNT(__VA_ARGS__))          \
    (__VA_ARGS__)
#define FAKE_DEBUG_KINDS_1(A) FAKE_DEBUG_ARG_KIND(A)
#define FAKE_DEBUG_KINDS_2(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_1(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_3(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_2(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_4(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_3(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_5(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_4(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_6(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_5(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_7(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_6(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_8(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_7(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_9(A, ...)                                             \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_8(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_10(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_9(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_11(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_10(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_12(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_11(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_13(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_12(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_14(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_13(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_15(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_14(__VA_ARGS__)
#define FAKE_DEBUG_KINDS_16(A, ...)                                            \
    FAKE_DEBUG_ARG_KIND(A), FAKE_DEBUG_KINDS_15(__VA_ARGS__)

// Every call, through DEBUG or not, notes its argument kinds first. The
// function itself is reached as (DebugPrint), which this macro leaves be.
#define DebugPrint(ErrorLevel, ...)                                            \
    (FakeDebugNoteArguments(FAKE_DEBUG_COUNT(__VA_ARGS__),                     \
                            (CONST UINT8[]){FAKE_DEBUG_KINDS(__VA_ARGS__)}),   \
     (DebugPrint)(ErrorLevel, __VA_ARGS__))

#endif
