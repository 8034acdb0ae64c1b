/** @file
  A small fake PEI core for running KorvPei on the host: pool allocation,
  the PPI database (InstallPpi, LocatePpi), the debug output and the memory
  helpers, plus a fake platform IPMI interface PPI that records the
  requests it is asked to send. Every call is recorded for the tests.

  Every service the module calls has the firmware's calling convention
  (EFIAPI), so that on x86-64 the module is built and run as in an X64
  firmware build; FIRMWARE_CALL below states that convention a second
  time, apart from the stand-in headers, and the harness checks each
  service against it at compile time.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef KORV_FAKE_PEI_H_
#define KORV_FAKE_PEI_H_

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>
#include <PiPei.h>
#include <Ppi/IpmiInterface.h>

#define FAKE_PEI_MAX_PPIS 8
#define FAKE_PEI_MAX_MESSAGES 8
#define FAKE_PEI_MESSAGE_SIZE 256
#define FAKE_PEI_POOL_SIZE 1024
#define FAKE_IPMI_MAX_REQUEST 255

// The firmware's calling convention: Microsoft's on x86-64, the C one on
// IA32.
#if defined(__x86_64__)
#define FIRMWARE_CALL __attribute__((ms_abi))
#else
#define FIRMWARE_CALL
#endif

// Stops the build when Function is not of Type, a pointer type spelled
// with FIRMWARE_CALL: a service declared without EFIAPI would otherwise
// pass the tests in the host's convention and fail in the firmware.
#define ASSERT_FIRMWARE_CALL(Function, Type)                                   \
    _Static_assert(                                                            \
        __builtin_types_compatible_p(__typeof__(&(Function)), Type),           \
        #Function " lacks the firmware's calling convention")

typedef struct
{
    UINTN Level;
    /// The text as the firmware's print library formats it, each misprint
    /// marked between "<!" and ">".
    CHAR8 Text[FAKE_PEI_MESSAGE_SIZE];
    /// Conversions the firmware would print wrongly.
    UINTN Misprints;
} FAKE_DEBUG_MESSAGE;

/// Misprinted conversions since the start of the program: the records in
/// gFakePei are reset, this count is not.
extern UINTN gFakeDebugMisprints;

typedef struct
{
    // Settings.
    BOOLEAN PoolExhausted;
    EFI_STATUS InstallPpiResult;
    VOID (*OnDebugMessage)(CONST FAKE_DEBUG_MESSAGE* Message);
    /// Misprints are still marked and counted, but not told on standard
    /// error: for a test that makes them on purpose.
    BOOLEAN QuietMisprints;

    // What the module asked for.
    UINTN AllocateCalls;
    VOID* LastAllocation;
    UINTN LastAllocationSize;
    UINTN InstallCalls;
    CONST EFI_PEI_PPI_DESCRIPTOR* LastInstalled;
    UINTN LocateCalls;
    EFI_GUID LastLocateGuid;
    UINTN LastLocateInstance;
    BOOLEAN LastLocateWantedDescriptor;
    UINTN StrayIpmiCalls;

    // The PPI database and the debug output.
    CONST EFI_PEI_PPI_DESCRIPTOR* Ppis[FAKE_PEI_MAX_PPIS];
    UINTN PpiCount;
    FAKE_DEBUG_MESSAGE Messages[FAKE_PEI_MAX_MESSAGES];
    UINTN MessageCount;
} FAKE_PEI;

extern FAKE_PEI gFakePei;

/// Empties the pool, the PPI database, every setting and record, and
/// forgets the fake IPMI interfaces; the pool is filled with garbage, as
/// uninitialised memory would be.
VOID FakePeiReset(VOID);

/// Clears the call records and messages, keeping the PPI database.
VOID FakePeiClearRecords(VOID);

/// The module entered through FakePeiCallModule: Call does nothing before
/// the call into the module but take its arguments from Context.
typedef EFI_STATUS (*FAKE_PEI_MODULE_CALL)(VOID* Context);

/// Fills the free pool and the stack below the caller with garbage, as a
/// PEI phase leaves them, then runs Call(Context) on that stack: a buffer
/// the module reads before writing holds garbage, not the host's zeros.
EFI_STATUS FakePeiCallModule(FAKE_PEI_MODULE_CALL Call, VOID* Context);

/// Adds a PPI as another module would, bypassing InstallPpiResult.
VOID FakePeiAddPpi(CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor);

/// Removes every PPI with this GUID from the database.
VOID FakePeiRemovePpi(CONST EFI_GUID* Guid);

typedef struct _FAKE_IPMI FAKE_IPMI;

struct _FAKE_IPMI
{
    IPMI_INTERFACE_PPI Ppi;
    EFI_PEI_PPI_DESCRIPTOR Descriptor;
    EFI_STATUS Result;
    VOID (*OnCommand)(CONST FAKE_IPMI* Ipmi);

    // The last request, as handed over.
    UINTN Calls;
    IPMI_REQUEST_HEADER Header;
    UINT8 Data[FAKE_IPMI_MAX_REQUEST];
    UINT8 DataSize;
    BOOLEAN HadResponseBuffer;
    BOOLEAN HadResponseSize;
    UINT8 ResponseRoom;
    BOOLEAN HadStatusCode;
};

/// Prepares a fake IPMI interface answering every command with Result;
/// FakePeiAddPpi(&Ipmi->Descriptor) makes it visible. A call whose This is
/// no prepared fake counts in gFakePei.StrayIpmiCalls instead.
VOID FakeIpmiInit(FAKE_IPMI* Ipmi, EFI_STATUS Result);

#endif
