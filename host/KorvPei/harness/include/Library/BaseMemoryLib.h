/** @file
  Host stand-in for the memory library functions KorvPei uses.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_STANDIN_BASE_MEMORY_LIB_H_
#define KORV_STANDIN_BASE_MEMORY_LIB_H_

#include <Base.h>

VOID* EFIAPI CopyMem(OUT VOID* DestinationBuffer, IN CONST VOID* SourceBuffer,
                     IN UINTN Length);

VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value);

VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length);

BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID* Guid1, IN CONST EFI_GUID* Guid2);

#endif
