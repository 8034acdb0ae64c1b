/** @file
  KorvPei's private definitions: the record it installs and the OEM IPMI
  commands its services send.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_PEI_H_
#define KORV_PEI_H_

#include <PiPei.h>
#include <Ppi/ErrorReport.h>
#include <Ppi/IpmiInterface.h>

#define ERROR_REPORT_PRIVATE_SIGNATURE                                         \
    SIGNATURE_64('v', 'o', 'd', 'r', 'e', 'l', 'i', 'n')

///
/// Allocated once from the PEI pool and never freed: the installed
/// descriptor points into it for the rest of the PEI phase.
///
typedef struct
{
    UINT64 Signature;
    ERROR_REPORT_PPI Ppi;
    EFI_PEI_PPI_DESCRIPTOR PpiDescriptor;
} ERROR_REPORT_PRIVATE;

//
// The BMC's OEM network function and the commands sent on it.
//
#define KORV_IPMI_NETFN_OEM 0x3A
#define KORV_IPMI_LUN 0x00
#define KORV_IPMI_CMD_ERROR_FLAG 0x76
#define KORV_IPMI_CMD_ERROR_TEXT 0x77
#define KORV_IPMI_CMD_ERROR_VALUE 0x7A

//
// Request data of the commands.
//
#define KORV_ERROR_FLAG_CLEAR 0x00
#define KORV_ERROR_FLAG_SET 0x01
#define KORV_ERROR_TEXT_PREFIX_SIZE 3
#define KORV_ERROR_TEXT_REQUEST_SIZE                                           \
    (KORV_ERROR_TEXT_PREFIX_SIZE + ERROR_REPORT_TEXT_SIZE)

EFI_STATUS
EFIAPI
KorvPeiEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle,
                  IN CONST EFI_PEI_SERVICES** PeiServices);

#endif
