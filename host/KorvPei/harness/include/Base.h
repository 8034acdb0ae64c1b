/** @file
  Host stand-in for the firmware's base definitions: the UEFI data types
  (with the sizes and alignment the UEFI specification gives them), the
  calling convention and its variable argument lists, status codes, GUID
  and signature macros, for compiling KorvPei outside the firmware build.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_STANDIN_BASE_H_
#define KORV_STANDIN_BASE_H_

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL ((VOID*)0)
#endif

// The sizes the UEFI specification gives its common data types: the native
// integers are as wide as a pointer (4 bytes on IA32, 8 on x64).
_Static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is 1 byte");
_Static_assert(sizeof(INT8) == 1 && sizeof(UINT8) == 1, "8-bit types");
_Static_assert(sizeof(INT16) == 2 && sizeof(UINT16) == 2, "16-bit types");
_Static_assert(sizeof(INT32) == 4 && sizeof(UINT32) == 4, "32-bit types");
_Static_assert(sizeof(INT64) == 8 && sizeof(UINT64) == 8, "64-bit types");
_Static_assert(sizeof(CHAR8) == 1, "CHAR8 is 1 byte");
_Static_assert(sizeof(CHAR16) == 2, "CHAR16 is a 2-byte UCS-2 character");
_Static_assert(sizeof(INTN) == sizeof(VOID*) && sizeof(UINTN) == sizeof(VOID*),
               "INTN and UINTN are as wide as a pointer");

// The UEFI specification aligns every data type naturally, also in a
// structure: a 64-bit field starts at a multiple of 8 bytes even on IA32,
// where GCC does so only with -malign-double. Without it the structures
// shared with other modules would not have the firmware's layout.
typedef struct
{
    UINT32 Before;
    UINT64 Field;
} KORV_STANDIN_UINT64_ALIGNMENT;
typedef struct
{
    UINT32 Before;
    INT64 Field;
} KORV_STANDIN_INT64_ALIGNMENT;
_Static_assert(__builtin_offsetof(KORV_STANDIN_UINT64_ALIGNMENT, Field) == 8,
               "UINT64 is naturally aligned (-malign-double on IA32)");
_Static_assert(__builtin_offsetof(KORV_STANDIN_INT64_ALIGNMENT, Field) == 8,
               "INT64 is naturally aligned (-malign-double on IA32)");

// The UEFI calling convention: Microsoft's on x64, the C one on IA32.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

// Variable argument lists of EFIAPI functions. On x64 they follow the
// Microsoft convention too, which the host's <stdarg.h> does not read.
#if defined(__x86_64__)
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#define VA_COPY(Destination, Start) __builtin_ms_va_copy(Destination, Start)
#else
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
#define VA_END(Marker) __builtin_va_end(Marker)
#define VA_COPY(Destination, Start) __builtin_va_copy(Destination, Start)
#endif
#define VA_ARG(Marker, Type) __builtin_va_arg(Marker, Type)

typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;

#define MAX_BIT ((UINTN)1 << (sizeof(UINTN) * 8 - 1))
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))

#define EFI_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)

typedef struct
{
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
} EFI_GUID;
_Static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is a 128-bit buffer");

#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D)                                               \
    ((UINT32)SIGNATURE_16(A, B) | ((UINT32)SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H)                                   \
    (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

#endif
