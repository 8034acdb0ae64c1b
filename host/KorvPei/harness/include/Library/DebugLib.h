/** @file
  Host stand-in for the debug library: DEBUG ((Level, Format, ...)) hands
  the message to DebugPrint, which the harness records.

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

// The harness formats with the host's printf family, so this stand-in
// keeps the host's own convention for the variadic call.
VOID DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...)
    __attribute__((format(printf, 2, 3)));

#define DEBUG(Expression)                                                      \
    do                                                                         \
    {                                                                          \
        DebugPrint Expression;                                                 \
    } while (FALSE)

#endif
