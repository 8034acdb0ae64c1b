/** @file
  The test platform's IPMI interface PPI: sends each request to the BMC
  through the KCS system interface at I/O ports 0xCA2 (data) and 0xCA3
  (command and status), polling, and reports success only when the BMC
  answers completion code 0.

  SPDX-License-Identifier: Apache-2.0
**/

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <PiPei.h>
#include <Ppi/IpmiInterface.h>

#define KCS_DATA_PORT 0xCA2
#define KCS_COMMAND_PORT 0xCA3
#define KCS_STATUS_PORT 0xCA3

#define KCS_STATUS_OBF BIT0
#define KCS_STATUS_IBF BIT1
#define KCS_STATE_MASK (BIT7 | BIT6)
#define KCS_STATE_IDLE 0x00
#define KCS_STATE_READ BIT6
#define KCS_STATE_WRITE BIT7

#define KCS_CONTROL_WRITE_START 0x61
#define KCS_CONTROL_WRITE_END 0x62
#define KCS_CONTROL_READ 0x68

//
// How long one step of a transfer may take: the BMC's answer to the last
// request byte included.
//
#define KCS_STEP_TIMEOUT_US 5000000
#define KCS_POLL_INTERVAL_US 10

//
// A request: network function and LUN, command, up to 255 data bytes.
// A response: network function and LUN, command, completion code, data.
//
#define KCS_REQUEST_HEADER_SIZE 2
#define KCS_RESPONSE_HEADER_SIZE 3
#define KCS_MAX_DATA_SIZE 255

/**
  Waits until the BMC has taken the last byte written (IBF clear).
**/
STATIC
EFI_STATUS
KcsWaitInputEmpty(VOID)
{
    UINTN Waited;

    for (Waited = 0; Waited < KCS_STEP_TIMEOUT_US;
         Waited += KCS_POLL_INTERVAL_US)
    {
        if ((IoRead8(KCS_STATUS_PORT) & KCS_STATUS_IBF) == 0)
        {
            return EFI_SUCCESS;
        }
        MicroSecondDelay(KCS_POLL_INTERVAL_US);
    }
    return EFI_TIMEOUT;
}

/**
  Waits until the BMC has put a byte in the data register (OBF set).
**/
STATIC
EFI_STATUS
KcsWaitOutputFull(VOID)
{
    UINTN Waited;

    for (Waited = 0; Waited < KCS_STEP_TIMEOUT_US;
         Waited += KCS_POLL_INTERVAL_US)
    {
        if ((IoRead8(KCS_STATUS_PORT) & KCS_STATUS_OBF) != 0)
        {
            return EFI_SUCCESS;
        }
        MicroSecondDelay(KCS_POLL_INTERVAL_US);
    }
    return EFI_TIMEOUT;
}

/**
  Reads and drops a byte the BMC left in the data register.
**/
STATIC
VOID KcsClearOutput(VOID)
{
    if ((IoRead8(KCS_STATUS_PORT) & KCS_STATUS_OBF) != 0)
    {
        IoRead8(KCS_DATA_PORT);
    }
}

/**
  Waits for IBF to clear and checks the interface is in the given state.
**/
STATIC
EFI_STATUS
KcsWaitState(IN UINT8 State)
{
    EFI_STATUS Status;
    UINT8 Current;

    Status = KcsWaitInputEmpty();
    if (EFI_ERROR(Status))
    {
        return Status;
    }
    Current = IoRead8(KCS_STATUS_PORT) & KCS_STATE_MASK;
    if (Current != State)
    {
        DEBUG((DEBUG_ERROR,
               "KcsIpmiPei: interface state 0x%02x, expected 0x%02x\n", Current,
               State));
        return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
}

/**
  The write phase: WRITE_START, every byte but the last, WRITE_END, the
  last byte.
**/
STATIC
EFI_STATUS
KcsWriteRequest(IN CONST UINT8* Request, IN UINTN Size)
{
    EFI_STATUS Status;
    UINTN Index;

    Status = KcsWaitInputEmpty();
    if (EFI_ERROR(Status))
    {
        return Status;
    }
    KcsClearOutput();
    IoWrite8(KCS_COMMAND_PORT, KCS_CONTROL_WRITE_START);
    Status = KcsWaitState(KCS_STATE_WRITE);
    if (EFI_ERROR(Status))
    {
        return Status;
    }
    KcsClearOutput();

    for (Index = 0; Index + 1 < Size; Index++)
    {
        IoWrite8(KCS_DATA_PORT, Request[Index]);
        Status = KcsWaitState(KCS_STATE_WRITE);
        if (EFI_ERROR(Status))
        {
            return Status;
        }
        KcsClearOutput();
    }

    IoWrite8(KCS_COMMAND_PORT, KCS_CONTROL_WRITE_END);
    Status = KcsWaitState(KCS_STATE_WRITE);
    if (EFI_ERROR(Status))
    {
        return Status;
    }
    KcsClearOutput();
    IoWrite8(KCS_DATA_PORT, Request[Size - 1]);
    return EFI_SUCCESS;
}

/**
  The read phase: one byte per READ until the interface is idle again.

  @param[out] Response      Room for the response.
  @param[in]  Room          Bytes at Response.
  @param[out] ResponseSize  Bytes received.
**/
STATIC
EFI_STATUS
KcsReadResponse(OUT UINT8* Response, IN UINTN Room, OUT UINTN* ResponseSize)
{
    EFI_STATUS Status;
    UINT8 State;

    *ResponseSize = 0;
    for (;;)
    {
        // The first wait covers the BMC's work on the request.
        Status = KcsWaitInputEmpty();
        if (EFI_ERROR(Status))
        {
            return Status;
        }
        State = IoRead8(KCS_STATUS_PORT) & KCS_STATE_MASK;
        if (State == KCS_STATE_IDLE)
        {
            // The BMC ends the phase with a dummy byte.
            KcsClearOutput();
            return EFI_SUCCESS;
        }
        if (State != KCS_STATE_READ)
        {
            DEBUG((DEBUG_ERROR,
                   "KcsIpmiPei: interface state 0x%02x while reading\n",
                   State));
            return EFI_DEVICE_ERROR;
        }
        Status = KcsWaitOutputFull();
        if (EFI_ERROR(Status))
        {
            return Status;
        }
        if (*ResponseSize == Room)
        {
            DEBUG((DEBUG_ERROR, "KcsIpmiPei: response longer than %d bytes\n",
                   (INT32)Room));
            return EFI_DEVICE_ERROR;
        }
        Response[(*ResponseSize)++] = IoRead8(KCS_DATA_PORT);
        IoWrite8(KCS_DATA_PORT, KCS_CONTROL_READ);
    }
}

/**
  Sends one request over KCS and waits for its response.

  Response data beyond the room the caller offers is dropped.

  @retval EFI_SUCCESS            The BMC answered completion code 0.
  @retval EFI_DEVICE_ERROR       The BMC answered another completion code,
                                 or the interface or the response was wrong.
  @retval EFI_TIMEOUT            The BMC did not answer in time.
  @retval EFI_INVALID_PARAMETER  A buffer is missing.
**/
STATIC
EFI_STATUS
EFIAPI
KcsExecuteCommand(IN IPMI_INTERFACE_PPI* This,
                  IN IPMI_REQUEST_HEADER RequestHeader, IN UINT8* RequestData,
                  IN UINT8 RequestDataSize, OUT UINT8* ResponseData,
                  IN OUT UINT8* ResponseDataSize,
                  OUT UINT8* StatusCode OPTIONAL)
{
    EFI_STATUS Status;
    UINT8 Request[KCS_REQUEST_HEADER_SIZE + KCS_MAX_DATA_SIZE];
    UINT8 Response[KCS_RESPONSE_HEADER_SIZE + KCS_MAX_DATA_SIZE];
    UINTN ResponseSize;
    UINTN DataSize;
    UINT8 CompletionCode;

    if ((RequestData == NULL && RequestDataSize != 0) ||
        ResponseDataSize == NULL ||
        (ResponseData == NULL && *ResponseDataSize != 0))
    {
        return EFI_INVALID_PARAMETER;
    }

    Request[0] = (UINT8)RequestHeader;
    Request[1] = (UINT8)(RequestHeader >> 8);
    CopyMem(&Request[KCS_REQUEST_HEADER_SIZE], RequestData, RequestDataSize);

    Status =
        KcsWriteRequest(Request, KCS_REQUEST_HEADER_SIZE + RequestDataSize);
    if (!EFI_ERROR(Status))
    {
        Status = KcsReadResponse(Response, sizeof(Response), &ResponseSize);
    }
    if (EFI_ERROR(Status))
    {
        DEBUG((DEBUG_ERROR, "KcsIpmiPei: command 0x%02x: %r\n", Request[1],
               Status));
        return Status;
    }

    // The response names the request's network function plus one, its
    // LUN and its command.
    if (ResponseSize < KCS_RESPONSE_HEADER_SIZE ||
        Response[0] != (UINT8)(Request[0] + (1 << 2)) ||
        Response[1] != Request[1])
    {
        DEBUG((DEBUG_ERROR,
               "KcsIpmiPei: command 0x%02x: a response of %d bytes does not "
               "answer it\n",
               Request[1], (INT32)ResponseSize));
        return EFI_DEVICE_ERROR;
    }

    CompletionCode = Response[2];
    if (StatusCode != NULL)
    {
        *StatusCode = CompletionCode;
    }
    DataSize = MIN(ResponseSize - KCS_RESPONSE_HEADER_SIZE, *ResponseDataSize);
    CopyMem(ResponseData, &Response[KCS_RESPONSE_HEADER_SIZE], DataSize);
    *ResponseDataSize = (UINT8)DataSize;

    return CompletionCode == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

STATIC IPMI_INTERFACE_PPI mKcsIpmiPpi = {KcsExecuteCommand};

STATIC EFI_PEI_PPI_DESCRIPTOR mKcsIpmiPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gIpmiInterfacePpiGuid, &mKcsIpmiPpi};

/**
  Installs the IPMI interface PPI.
**/
EFI_STATUS
EFIAPI
KcsIpmiPeiEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle,
                     IN CONST EFI_PEI_SERVICES** PeiServices)
{
    return PeiServicesInstallPpi(&mKcsIpmiPpiDescriptor);
}
