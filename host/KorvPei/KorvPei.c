/** @file
  KorvPei: installs ERROR_REPORT_PPI, whose services forward error-report
  data from other PEI modules to the BMC as OEM IPMI commands.

  SPDX-License-Identifier: Apache-2.0
**/

#include "KorvPei.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>

// The request lengths are one byte wide in the IPMI interface; every
// request here is shorter than 256 bytes, hence the (UINT8) casts.

/**
  Sends one OEM command through the platform's IPMI interface PPI.

  The PPI is located on every call rather than kept: it may be installed
  after this module, and nothing of this module outlives a call.

  @return The failing status of LocatePpi, or the status of the command.
**/
STATIC
EFI_STATUS
SendOemCommand(IN UINT8 Command, IN UINT8* RequestData,
               IN UINT8 RequestDataSize)
{
    EFI_STATUS Status;
    IPMI_INTERFACE_PPI* Ipmi;
    // No response data is expected: the room offered is zero, the buffer
    // only gives the interface a valid address.
    UINT8 ResponseData[1];
    UINT8 ResponseDataSize;

    Status =
        PeiServicesLocatePpi(&gIpmiInterfacePpiGuid, 0, NULL, (VOID**)&Ipmi);
    if (EFI_ERROR(Status))
    {
        return Status;
    }

    ResponseDataSize = 0;
    return Ipmi->ExecuteCommand(
        Ipmi,
        IPMI_BUILD_REQUEST_HEADER(KORV_IPMI_NETFN_OEM, KORV_IPMI_LUN, Command),
        RequestData, RequestDataSize, ResponseData, &ResponseDataSize, NULL);
}

/**
  Sends a short command; its failure is reported as " Error reporting data".
**/
STATIC
EFI_STATUS
SendShortReport(IN UINT8 Command, IN UINT8* RequestData,
                IN UINT8 RequestDataSize)
{
    if (EFI_ERROR(SendOemCommand(Command, RequestData, RequestDataSize)))
    {
        DEBUG((DEBUG_ERROR, " Error reporting data\n"));
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
ReportText(IN UINT8 Byte0, IN UINT8 Byte1, IN UINT8 Byte2, IN CHAR8* Text)
{
    UINT8 Request[KORV_ERROR_TEXT_REQUEST_SIZE];

    // There is nothing to send without the text field.
    if (Text == NULL)
    {
        return EFI_UNSUPPORTED;
    }

    ZeroMem(Request, sizeof(Request));
    Request[0] = Byte0;
    Request[1] = Byte1;
    Request[2] = Byte2;
    // A field of fixed size, sent as it stands: zero bytes inside it are
    // data too, so this is a memory copy and not a string copy.
    CopyMem(&Request[KORV_ERROR_TEXT_PREFIX_SIZE], Text,
            ERROR_REPORT_TEXT_SIZE);

    if (EFI_ERROR(SendOemCommand(KORV_IPMI_CMD_ERROR_TEXT, Request,
                                 (UINT8)sizeof(Request))))
    {
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
ReportFlagClear(VOID)
{
    UINT8 Request[1];

    ZeroMem(Request, sizeof(Request));
    Request[0] = KORV_ERROR_FLAG_CLEAR;
    return SendShortReport(KORV_IPMI_CMD_ERROR_FLAG, Request,
                           (UINT8)sizeof(Request));
}

STATIC
EFI_STATUS
EFIAPI
ReportFlagSet(VOID)
{
    UINT8 Request[1];

    ZeroMem(Request, sizeof(Request));
    Request[0] = KORV_ERROR_FLAG_SET;
    return SendShortReport(KORV_IPMI_CMD_ERROR_FLAG, Request,
                           (UINT8)sizeof(Request));
}

STATIC
EFI_STATUS
EFIAPI
ReportValue(IN UINT8 Value)
{
    UINT8 Request[2];

    ZeroMem(Request, sizeof(Request));
    Request[1] = Value;
    return SendShortReport(KORV_IPMI_CMD_ERROR_VALUE, Request,
                           (UINT8)sizeof(Request));
}

/**
  Allocates the record and installs ERROR_REPORT_PPI.

  @retval EFI_SUCCESS            The PPI is installed.
  @retval EFI_OUT_OF_RESOURCES   No pool for the record, or no room left
                                 for another PPI.
  @retval EFI_INVALID_PARAMETER  The PEI core rejected the descriptor.
  @return Any other error InstallPpi returned: the PPI is not installed.
**/
EFI_STATUS
EFIAPI
KorvPeiEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle,
                  IN CONST EFI_PEI_SERVICES** PeiServices)
{
    EFI_STATUS Status;
    ERROR_REPORT_PRIVATE* Private;

    Status = PeiServicesAllocatePool(sizeof(*Private), (VOID**)&Private);
    if (EFI_ERROR(Status))
    {
        DEBUG((DEBUG_ERROR, "[KorvPeim] Unable to allocate resources to "
                            "install KorvPeim module \n"));
        return EFI_OUT_OF_RESOURCES;
    }

    Private->Signature = ERROR_REPORT_PRIVATE_SIGNATURE;
    Private->Ppi.ReportText = ReportText;
    Private->Ppi.ReportFlagClear = ReportFlagClear;
    Private->Ppi.ReportFlagSet = ReportFlagSet;
    Private->Ppi.ReportValue = ReportValue;
    Private->PpiDescriptor.Flags =
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Private->PpiDescriptor.Guid = &gErrorReportPpiGuid;
    Private->PpiDescriptor.Ppi = &Private->Ppi;

    Status = PeiServicesInstallPpi(&Private->PpiDescriptor);
    if (Status == EFI_INVALID_PARAMETER)
    {
        DEBUG((DEBUG_ERROR, "Invalid Ppi descriptor \n"));
        return Status;
    }
    if (Status == EFI_OUT_OF_RESOURCES)
    {
        DEBUG(
            (DEBUG_ERROR, "No additonal space to install KorvPeim module \n"));
        return Status;
    }
    // Any other failure still leaves the PPI uninstalled: say so to the
    // PEI core instead of reporting success.
    if (EFI_ERROR(Status))
    {
        return Status;
    }
    return EFI_SUCCESS;
}
