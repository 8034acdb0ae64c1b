/** @file
  Host stand-in for the PEI services library functions KorvPei uses. In
  the firmware they reach the PEI core through the PEI services table; in
  the harness they are the fake PEI core itself.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_STANDIN_PEI_SERVICES_LIB_H_
#define KORV_STANDIN_PEI_SERVICES_LIB_H_

#include <PiPei.h>

EFI_STATUS EFIAPI PeiServicesAllocatePool(IN UINTN Size, OUT VOID** Buffer);

EFI_STATUS EFIAPI
PeiServicesInstallPpi(IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);

EFI_STATUS EFIAPI PeiServicesLocatePpi(
    IN CONST EFI_GUID* Guid, IN UINTN Instance,
    IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor OPTIONAL, IN OUT VOID** Ppi);

#endif
