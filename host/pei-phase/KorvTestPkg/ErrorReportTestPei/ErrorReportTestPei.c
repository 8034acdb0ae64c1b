/** @file
  Calls the services of ERROR_REPORT_PPI in a real PEI phase, twice: at
  dispatch, before any IPMI interface PPI is installed, and again from a
  notification when the IPMI interface PPI is installed. Every result is
  logged at the informational level, framed by "round" lines, so that the
  test reads the module's own messages in between; then the QEMU run ends
  through its isa-debug-exit device.

  SPDX-License-Identifier: Apache-2.0
**/

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <PiPei.h>
#include <Ppi/ErrorReport.h>
#include <Ppi/IpmiInterface.h>
#include <Ppi/MemoryDiscovered.h>

//
// QEMU's isa-debug-exit device: a byte V written to the port ends QEMU
// with the exit status V * 2 + 1.
//
#define TEST_EXIT_PORT 0xF4
#define TEST_EXIT_DONE 0x10
#define TEST_EXIT_FAILED 0x11

/**
  Ends the run.
**/
STATIC
VOID TestExit(IN UINT8 Code)
{
    IoWrite8(TEST_EXIT_PORT, Code);
    // Not reached under QEMU; elsewhere the PEI phase goes on.
}

/**
  Says where an address lies: in the PEI memory the hand-off HOB
  describes, which is temporary RAM until memory is installed and
  permanent memory after.
**/
STATIC
CONST CHAR8* WhereIs(IN CONST VOID* Address)
{
    EFI_HOB_HANDOFF_INFO_TABLE* Handoff;
    EFI_PHYSICAL_ADDRESS Physical;
    VOID* MemoryDiscovered;

    Handoff = (EFI_HOB_HANDOFF_INFO_TABLE*)GetHobList();
    Physical = (EFI_PHYSICAL_ADDRESS)(UINTN)Address;
    if (Physical < Handoff->EfiMemoryBottom ||
        Physical >= Handoff->EfiMemoryTop)
    {
        return "outside the PEI memory";
    }
    if (EFI_ERROR(PeiServicesLocatePpi(&gEfiPeiMemoryDiscoveredPpiGuid, 0, NULL,
                                       &MemoryDiscovered)))
    {
        return "temporary RAM";
    }
    return "permanent memory";
}

/**
  One round: every service with the arguments whose requests the test
  checks byte by byte.
**/
STATIC
VOID CallServices(IN UINTN Round)
{
    EFI_STATUS Status;
    ERROR_REPORT_PPI* Report;
    VOID* Ipmi;
    UINT8 Text[ERROR_REPORT_TEXT_SIZE];
    UINTN Index;

    Status =
        PeiServicesLocatePpi(&gErrorReportPpiGuid, 0, NULL, (VOID**)&Report);
    if (EFI_ERROR(Status))
    {
        DEBUG((DEBUG_ERROR,
               "ErrorReportTest: round %d: no ERROR_REPORT_PPI: %r\n",
               (INT32)Round, Status));
        TestExit(TEST_EXIT_FAILED);
        return;
    }
    DEBUG(
        (DEBUG_INFO,
         "ErrorReportTest: round %d, IPMI interface %a, ERROR_REPORT_PPI "
         "in %a\n",
         (INT32)Round,
         EFI_ERROR(PeiServicesLocatePpi(&gIpmiInterfacePpiGuid, 0, NULL, &Ipmi))
             ? "absent"
             : "present",
         WhereIs(Report)));

    // Three letters and zeros: the zeros are data, sent as they are.
    ZeroMem(Text, sizeof(Text));
    CopyMem(Text, "abc", 3);
    Status = Report->ReportText(1, 2, 3, (CHAR8*)Text);
    DEBUG((DEBUG_INFO,
           "ErrorReportTest: ReportText (1, 2, 3, \"abc\" and zeros) "
           "returned %r\n",
           Status));

    // Every position different, the last one too.
    for (Index = 0; Index < sizeof(Text); Index++)
    {
        Text[Index] = (UINT8)Index;
    }
    Status = Report->ReportText(0xFF, 0xA0, 0xAA, (CHAR8*)Text);
    DEBUG((DEBUG_INFO,
           "ErrorReportTest: ReportText (0xFF, 0xA0, 0xAA, bytes 0 to 175) "
           "returned %r\n",
           Status));

    Status = Report->ReportFlagClear();
    DEBUG((DEBUG_INFO, "ErrorReportTest: ReportFlagClear () returned %r\n",
           Status));

    Status = Report->ReportFlagSet();
    DEBUG((DEBUG_INFO, "ErrorReportTest: ReportFlagSet () returned %r\n",
           Status));

    Status = Report->ReportValue(0x5A);
    DEBUG((DEBUG_INFO, "ErrorReportTest: ReportValue (0x5A) returned %r\n",
           Status));

    DEBUG((DEBUG_INFO, "ErrorReportTest: round %d done\n", (INT32)Round));
}

/**
  The second round, once the IPMI interface PPI is installed; then the end
  of the run.
**/
STATIC
EFI_STATUS
EFIAPI
OnIpmiInterface(IN EFI_PEI_SERVICES** PeiServices,
                IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, IN VOID* Ppi)
{
    CallServices(2);
    TestExit(TEST_EXIT_DONE);
    return EFI_SUCCESS;
}

STATIC EFI_PEI_NOTIFY_DESCRIPTOR mIpmiInterfaceNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
        EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gIpmiInterfacePpiGuid, OnIpmiInterface};

/**
  The first round, then the wait for the IPMI interface PPI.
**/
EFI_STATUS
EFIAPI
ErrorReportTestPeiEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle,
                             IN CONST EFI_PEI_SERVICES** PeiServices)
{
    EFI_STATUS Status;

    CallServices(1);
    Status = PeiServicesNotifyPpi(&mIpmiInterfaceNotify);
    if (EFI_ERROR(Status))
    {
        DEBUG((DEBUG_ERROR, "ErrorReportTest: NotifyPpi: %r\n", Status));
        TestExit(TEST_EXIT_FAILED);
    }
    return Status;
}
