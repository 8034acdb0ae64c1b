/** @file
  SPDX-License-Identifier: Apache-2.0

  KorvPei's four report services, each called with parameters and a text
  field from the input, over the fake PEI core and its recording IPMI
  interface, which is missing or answers with a status from the input.

  Input: byte 0 picks the service (bits 1..0) and whether the IPMI
  interface is installed (bit 2); bytes 1 to 8 are the status it answers
  (little-endian); bytes 9 to 11 the service's bytes; the rest, cut or
  padded with zeros to 176 bytes, the text field, which lies in a heap
  block of exactly 176 bytes.

  Invariants, beyond "no crash" (and no read past the text field):
    - with the interface installed, exactly one command reaches it, with
      header 0xE8 and the service's command, and its request data is the
      input: the three bytes then the 176 of the text field (179), 0x00 or
      0x01 (1), or 0x00 then the value (2); a response buffer with room 0
      and no status-code buffer;
    - the service succeeds exactly when the interface is there and its
      status has the high bit clear, and fails with EFI_UNSUPPORTED
      otherwise; then only the three short services report
      " Error reporting data\n", at the error level.
**/

#include "AutoGen.h"
#include "KorvPei.h"
#include "fake_pei.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT_SIZE 176
#define HEADER_SIZE 12

typedef struct
{
    ERROR_REPORT_PPI* Ppi;
    UINTN Service;
    UINT8 Bytes[3];
    CHAR8* Text;
} CALL;

static void Violated(const char* What)
{
    fprintf(stderr, "invariant broken: %s\n", What);
    abort();
}

static EFI_STATUS EnterModule(VOID* Context)
{
    (VOID) Context;
    return ProcessModuleEntryPointList(NULL, NULL);
}

static EFI_STATUS CallService(VOID* Context)
{
    CALL* Call = Context;
    switch (Call->Service)
    {
        case 0:
            return Call->Ppi->ReportText(Call->Bytes[0], Call->Bytes[1],
                                         Call->Bytes[2], Call->Text);
        case 1:
            return Call->Ppi->ReportFlagClear();
        case 2:
            return Call->Ppi->ReportFlagSet();
        default:
            return Call->Ppi->ReportValue(Call->Bytes[0]);
    }
}

/** The command and request data the service must send. */
static UINT8 Expected(const CALL* Call, UINT8* Data, UINT8* Command)
{
    switch (Call->Service)
    {
        case 0:
            *Command = 0x77;
            memcpy(Data, Call->Bytes, 3);
            memcpy(Data + 3, Call->Text, TEXT_SIZE);
            return 3 + TEXT_SIZE;
        case 1:
        case 2:
            *Command = 0x76;
            Data[0] = Call->Service == 2 ? 1 : 0;
            return 1;
        default:
            *Command = 0x7A;
            Data[0] = 0;
            Data[1] = Call->Bytes[0];
            return 2;
    }
}

int LLVMFuzzerTestOneInput(const uint8_t* Input, size_t Size)
{
    if (Size < HEADER_SIZE)
    {
        return 0;
    }
    BOOLEAN Present = (Input[0] & 4U) != 0;
    uint64_t Answer = 0;
    memcpy(&Answer, Input + 1, sizeof(Answer));
    EFI_STATUS Status = (EFI_STATUS)Answer;

    VOID* Ppi = NULL;
    FakePeiReset();
    if (FakePeiCallModule(EnterModule, NULL) != EFI_SUCCESS ||
        PeiServicesLocatePpi(&gErrorReportPpiGuid, 0, NULL, &Ppi) !=
            EFI_SUCCESS)
    {
        Violated("the module did not install its PPI");
    }
    FakePeiClearRecords();
    FAKE_IPMI Ipmi;
    FakeIpmiInit(&Ipmi, Status);
    if (Present)
    {
        FakePeiAddPpi(&Ipmi.Descriptor);
    }

    CALL Call = {Ppi, Input[0] & 3U, {Input[9], Input[10], Input[11]}, NULL};
    Call.Text = calloc(TEXT_SIZE, 1);
    if (Call.Text == NULL)
    {
        abort();
    }
    size_t TextGiven = Size - HEADER_SIZE;
    memcpy(Call.Text, Input + HEADER_SIZE,
           TextGiven < TEXT_SIZE ? TextGiven : TEXT_SIZE);
    EFI_STATUS Result = FakePeiCallModule(CallService, &Call);

    UINT8 Data[FAKE_IPMI_MAX_REQUEST] = {0};
    UINT8 Command = 0;
    UINT8 Length = Expected(&Call, Data, &Command);
    if (Present)
    {
        if (Ipmi.Calls != 1 || Ipmi.Header != (0xE8U | (UINT32)Command << 8))
        {
            Violated("not one command with the service's header");
        }
        if (Ipmi.DataSize != Length || memcmp(Ipmi.Data, Data, Length) != 0)
        {
            Violated("the request data is not the input");
        }
        if (!Ipmi.HadResponseBuffer || !Ipmi.HadResponseSize ||
            Ipmi.ResponseRoom != 0 || Ipmi.HadStatusCode)
        {
            Violated("the response buffers are not as handed over");
        }
    }
    if (gFakePei.StrayIpmiCalls != 0)
    {
        Violated("a command to an interface that is not installed");
    }

    BOOLEAN Succeeds = Present && !EFI_ERROR(Status);
    if (Result != (Succeeds ? EFI_SUCCESS : EFI_UNSUPPORTED))
    {
        Violated("the service's result");
    }
    BOOLEAN Reports = !Succeeds && Call.Service != 0;
    if (gFakePei.MessageCount != (Reports ? 1U : 0U) ||
        (Reports &&
         (strcmp(gFakePei.Messages[0].Text, " Error reporting data\n") != 0 ||
          gFakePei.Messages[0].Level != 0x80000000U)))
    {
        Violated("the messages");
    }
    free(Call.Text);
    return 0;
}
