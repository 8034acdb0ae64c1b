/** @file
  A PEI-phase run of KorvPei on the fake PEI core, printed for people: the
  PEI core dispatches the module, then a platform PEIM finds
  ERROR_REPORT_PPI and reports an error through it, and every IPMI request
  that reaches the platform's IPMI interface is shown as the BMC would
  receive it.

  Usage: korvpei_pei_run boot|bmc-error|no-ipmi|no-pool

  SPDX-License-Identifier: Apache-2.0
**/

#include "AutoGen.h"
#include "KorvPei.h"
#include "fake_pei.h"

#include <stdio.h>
#include <string.h>

// Sixteen bytes per hex row; fewer trailing zeros than this are printed as bytes rather than
// summed up as a count.
#define DUMP_ROW 16

typedef struct
{
    EFI_STATUS Status;
    const char* Name;
} STATUS_NAME;

// Only these six statuses have names here; any other, such as a time-out or EFI_NOT_READY, prints
// as "(other status)".
static const STATUS_NAME mStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
};

// Linear search by exact value, so a warning code never matches an error code with the same low
// bits.
static const char* StatusName(EFI_STATUS Status)
{
    for (size_t I = 0; I < sizeof(mStatusNames) / sizeof(mStatusNames[0]); I++)
    {
        if (mStatusNames[I].Status == Status)
        {
            return mStatusNames[I].Name;
        }
    }
    return "(other status)";
}

static const char* GuidText(const EFI_GUID* Guid)
{
    // The text lives in one static buffer that each call overwrites, so a single printf can show
    // only one GUID from here. 36 characters and the terminator fit in 40.
    static char Text[40];

    snprintf(Text, sizeof(Text),
             "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid->Data1,
             Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1],
             Guid->Data4[2], Guid->Data4[3], Guid->Data4[4], Guid->Data4[5],
             Guid->Data4[6], Guid->Data4[7]);
    return Text;
}

// Hex and ASCII rows up to the last non-zero byte; the zeros after it are
// only counted.
static void DumpBytes(const UINT8* Data, size_t Size)
{
    // Used shrinks past trailing zeros. For a 179-byte request whose last non-zero byte is at
    // index 5, Used becomes 6: one row, then "... then 173 zero bytes".
    size_t Used = Size;

    while (Used > 0 && Data[Used - 1] == 0)
    {
        Used--;
    }
    // A few zeros read better as bytes than as a count.
    if (Size - Used < DUMP_ROW)
    {
        Used = Size;
    }
    for (size_t Row = 0; Row < Used; Row += DUMP_ROW)
    {
        // Zero-filled, so the ASCII column of a short last row ends after its last byte.
        char Ascii[DUMP_ROW + 1] = {0};

        printf("      %03zu ", Row);
        for (size_t I = 0; I < DUMP_ROW; I++)
        {
            if (Row + I < Used)
            {
                UINT8 Byte = Data[Row + I];

                printf(" %02X", Byte);
                // Bytes outside printable ASCII show as '.', keeping the column one character per
                // byte.
                Ascii[I] = (Byte >= 0x20 && Byte < 0x7F) ? (char)Byte : '.';
            }
            else
            {
                // Padding for absent bytes keeps the ASCII column aligned on a short last row.
                printf("   ");
            }
        }
        printf("  %s\n", Ascii);
    }
    if (Used < Size)
    {
        printf("      ... then %zu zero bytes\n", Size - Used);
    }
}

static const char* CommandName(UINT8 Command)
{
    switch (Command)
    {
        case KORV_IPMI_CMD_ERROR_FLAG:
            return "error flag";
        case KORV_IPMI_CMD_ERROR_TEXT:
            return "error text";
        case KORV_IPMI_CMD_ERROR_VALUE:
            return "error value";
        default:
            return "unknown";
    }
}

static void ShowRequest(const FAKE_IPMI* Ipmi)
{
    // The low byte holds NetFn in its upper six bits and the LUN in its lower two; the next byte
    // is the command. For header 0x7AE8: NetFn 0xE8 >> 2 = 0x3A, LUN 0, command 0x7A.
    UINT8 NetFnLun = Ipmi->Header & 0xFF;
    UINT8 Command = (Ipmi->Header >> 8) & 0xFF;

    printf("    IPMI to BMC: header 0x%04X = NetFn 0x%02X LUN %u, "
           "command 0x%02X (%s), %u byte%s of data\n",
           (unsigned)Ipmi->Header, NetFnLun >> 2, NetFnLun & 3, Command,
           CommandName(Command), Ipmi->DataSize,
           Ipmi->DataSize == 1 ? "" : "s");
    DumpBytes(Ipmi->Data, Ipmi->DataSize);
    // Result is the status the fake interface was set up to return, not anything the BMC computed.
    printf("    IPMI interface returns %s\n", StatusName(Ipmi->Result));
}

static void ShowDebug(const FAKE_DEBUG_MESSAGE* Message)
{
    // Shown with its line end spelled out, as the module writes it.
    printf("    DEBUG(%s) \"",
           Message->Level == DEBUG_ERROR ? "DEBUG_ERROR" : "other level");
    for (const CHAR8* P = Message->Text; *P != '\0'; P++)
    {
        if (*P == '\n')
        {
            printf("\\n");
        }
        else
        {
            putchar(*P);
        }
    }
    printf("\"\n");
}

static EFI_STATUS EnterModule(VOID* Context)
{
    (VOID) Context;
    // The handle and services table are NULL because the module reaches the PEI services through
    // the services library, not through these arguments.
    return ProcessModuleEntryPointList(NULL, NULL);
}

static EFI_STATUS Dispatch(void)
{
    EFI_STATUS Status;

    printf("PEI core dispatches KorvPei (FILE_GUID %s)\n",
           GuidText(&gEfiCallerIdGuid));
    Status = FakePeiCallModule(EnterModule, NULL);
    // LastInstalled is set only if the module got as far as installing its descriptor; after a
    // pool failure nothing is printed here.
    if (gFakePei.LastInstalled != NULL)
    {
        printf("    InstallPpi: %s, flags 0x%08X\n",
               GuidText(gFakePei.LastInstalled->Guid),
               (unsigned)gFakePei.LastInstalled->Flags);
    }
    printf("    entry point returned %s\n", StatusName(Status));
    return Status;
}

static ERROR_REPORT_PPI* FindErrorReportPpi(void)
{
    VOID* Ppi = NULL;
    EFI_STATUS Status =
        PeiServicesLocatePpi(&gErrorReportPpiGuid, 0, NULL, &Ppi);

    printf("A platform PEIM locates ERROR_REPORT_PPI: %s\n",
           StatusName(Status));
    // Instance 0 is the first installed ERROR_REPORT_PPI; on failure NULL is returned, never a
    // stale pointer.
    return EFI_ERROR(Status) ? NULL : Ppi;
}

// Shared by main, which installs it, ShowRequest, through its callback, and Result, which reads
// its call count.
static FAKE_IPMI mIpmi;

// Reports the service's result, and when no request reached the IPMI
// interface, says so.
static void Result(UINTN CallsBefore, EFI_STATUS Status)
{
    // An unchanged call count means the service returned without reaching the IPMI interface, for
    // example when no interface PPI is installed.
    if (mIpmi.Calls == CallsBefore)
    {
        printf("    (no IPMI request sent)\n");
    }
    printf("    returns %s\n", StatusName(Status));
}

// Static, because FakePeiCallModule passes only the PPI as context and CallText must still reach
// the field.
static CHAR8 mText[ERROR_REPORT_TEXT_SIZE];

// The platform PEIM's calls into the module; Context is the PPI.
static EFI_STATUS CallFlagSet(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportFlagSet();
}

static EFI_STATUS CallValue(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportValue(0x5A);
}

static EFI_STATUS CallText(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportText(0x01, 0x02, 0x03, mText);
}

static EFI_STATUS CallFlagClear(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportFlagClear();
}

static void ReportMemoryError(ERROR_REPORT_PPI* Ppi)
{
    UINTN Calls;

    // Clearing first and copying at most size-1 bytes leaves every byte after the text zero, since
    // the whole field is sent, not just the string.
    memset(mText, 0, sizeof(mText));
    strncpy(mText, "DIMM A1: correctable ECC errors over threshold",
            sizeof(mText) - 1);

    printf("ReportFlagSet()\n");
    // The count is taken before each call so Result can tell whether that call alone sent a
    // request.
    Calls = mIpmi.Calls;
    Result(Calls, FakePeiCallModule(CallFlagSet, Ppi));
    printf("ReportValue(0x5A)\n");
    Calls = mIpmi.Calls;
    Result(Calls, FakePeiCallModule(CallValue, Ppi));
    printf("ReportText(0x01, 0x02, 0x03, \"%s\")\n", mText);
    Calls = mIpmi.Calls;
    Result(Calls, FakePeiCallModule(CallText, Ppi));
    printf("ReportFlagClear()\n");
    Calls = mIpmi.Calls;
    Result(Calls, FakePeiCallModule(CallFlagClear, Ppi));
}

int main(int Argc, char** Argv)
{
    // Without an argument, or with a name not tested below, the run is the plain boot scenario.
    const char* Scenario = Argc > 1 ? Argv[1] : "boot";
    ERROR_REPORT_PPI* Ppi;

    FakePeiReset();
    gFakePei.OnDebugMessage = ShowDebug;
    // "no-pool" makes the module's pool allocation fail, so dispatch returns an error.
    gFakePei.PoolExhausted = strcmp(Scenario, "no-pool") == 0;
    FakeIpmiInit(&mIpmi, strcmp(Scenario, "bmc-error") == 0 ? EFI_DEVICE_ERROR
                                                            : EFI_SUCCESS);
    mIpmi.OnCommand = ShowRequest;
    // In "no-ipmi" the module still installs, but every service later finds no interface to send
    // to.
    if (strcmp(Scenario, "no-ipmi") != 0)
    {
        FakePeiAddPpi(&mIpmi.Descriptor);
        printf("Platform IPMI interface PPI installed (%s)\n",
               GuidText(&gIpmiInterfacePpiGuid));
    }
    else
    {
        printf("Platform IPMI interface PPI not installed yet\n");
    }

    if (EFI_ERROR(Dispatch()))
    {
        // A failed dispatch ends the run with exit status 0; only a missing ERROR_REPORT_PPI after
        // a successful dispatch returns 1.
        return 0;
    }
    Ppi = FindErrorReportPpi();
    if (Ppi == NULL)
    {
        return 1;
    }
    ReportMemoryError(Ppi);
    return 0;
}
