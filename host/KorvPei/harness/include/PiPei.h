/** @file
  Host stand-in for the PEI definitions KorvPei uses, as the Platform
  Initialization specification defines them: the PEIM entry arguments and
  the PPI descriptor. The PEI services table stays opaque: the module
  reaches the PEI services through the services library.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_STANDIN_PI_PEI_H_
#define KORV_STANDIN_PI_PEI_H_

#include <Base.h>

typedef VOID* EFI_PEI_FILE_HANDLE;
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct
{
    UINTN Flags;
    EFI_GUID* Guid;
    VOID* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

#endif
