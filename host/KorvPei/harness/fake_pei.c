/** @file
  The fake PEI core: see fake_pei.h.

  SPDX-License-Identifier: Apache-2.0
**/

#include "fake_pei.h"

#include <stdio.h>
#include <string.h>

// What memory the module has not written holds: not zero, so that a
// buffer read before it is written shows.
#define GARBAGE 0xAF
// Each allocation is rounded up to a multiple of this, and mPool is aligned to it, so every
// address handed out is 8-aligned: a request of 13 bytes takes 16.
#define POOL_ALIGNMENT 8

// The stack filled below a call into the module: far more than the module
// uses, also with the sanitizers' red zones.
#define STACK_FILL_SIZE 16384
// How far below the filling frame's top the module is entered: more than
// that frame keeps for itself (return address, saved registers, red
// zone), whose bytes are not filled.
#define STACK_HEADROOM 512

FAKE_PEI gFakePei;

// A bump allocator: mPoolUsed is the offset of the first free byte, a multiple of POOL_ALIGNMENT,
// and nothing is given back before FakePeiReset.
static _Alignas(POOL_ALIGNMENT) UINT8 mPool[FAKE_PEI_POOL_SIZE];
static UINTN mPoolUsed;

#define MAX_FAKE_IPMIS 4

// Lets FakeExecuteCommand find the FAKE_IPMI behind the This it is given. The structures belong to
// the tests; past four, FakeIpmiInit does not register one, and its calls count as stray.
static FAKE_IPMI* mFakeIpmis[MAX_FAKE_IPMIS];
static UINTN mFakeIpmiCount;

VOID FakePeiReset(VOID)
{
    memset(&gFakePei, 0, sizeof(gFakePei));
    memset(mPool, GARBAGE, sizeof(mPool));
    mPoolUsed = 0;
    mFakeIpmiCount = 0;
}

VOID FakePeiClearRecords(VOID)
{
    gFakePei.AllocateCalls = 0;
    gFakePei.LastAllocation = NULL;
    gFakePei.LastAllocationSize = 0;
    gFakePei.InstallCalls = 0;
    gFakePei.LastInstalled = NULL;
    gFakePei.LocateCalls = 0;
    memset(&gFakePei.LastLocateGuid, 0, sizeof(gFakePei.LastLocateGuid));
    gFakePei.LastLocateInstance = 0;
    gFakePei.LastLocateWantedDescriptor = FALSE;
    gFakePei.StrayIpmiCalls = 0;
    // With the count back at zero, the next DebugPrint writes into Messages[0] again.
    gFakePei.MessageCount = 0;
}

// Not inlined, so Area lies in a real frame at the depth where the frames of the next call will
// sit.
static __attribute__((noinline)) VOID FillStack(VOID)
{
    UINT8 Area[STACK_FILL_SIZE];

    memset(Area, GARBAGE, sizeof(Area));
    // The filling is the point: keep it.
    __asm__ volatile("" : : "r"(Area) : "memory");
}

static __attribute__((noinline)) EFI_STATUS
CallBelowHeadroom(FAKE_PEI_MODULE_CALL Call, VOID* Context)
{
    // Pushes the module's frames at least this far below this frame's top, into bytes FillStack
    // has just written rather than the ones its own frame kept.
    volatile UINT8 Headroom[STACK_HEADROOM];
    EFI_STATUS Status;

    Headroom[0] = 0;
    Status = Call(Context);
    // Headroom stays in use until the call has returned: no tail call.
    __asm__ volatile("" : : "r"(Headroom) : "memory");
    return Status;
}

EFI_STATUS FakePeiCallModule(FAKE_PEI_MODULE_CALL Call, VOID* Context)
{
    // Only the free tail is refilled, so memory the module was given in an earlier call keeps what
    // it wrote.
    memset(&mPool[mPoolUsed], GARBAGE, sizeof(mPool) - mPoolUsed);
    FillStack();
    return CallBelowHeadroom(Call, Context);
}

static EFI_STATUS AddToDatabase(CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor)
{
    if (gFakePei.PpiCount == FAKE_PEI_MAX_PPIS)
    {
        // FakePeiAddPpi ignores this result, so a PPI past FAKE_PEI_MAX_PPIS is silently left out.
        return EFI_OUT_OF_RESOURCES;
    }
    gFakePei.Ppis[gFakePei.PpiCount++] = Descriptor;
    return EFI_SUCCESS;
}

VOID FakePeiAddPpi(CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor)
{
    AddToDatabase(Descriptor);
}

VOID FakePeiRemovePpi(CONST EFI_GUID* Guid)
{
    UINTN Kept = 0;

    // Compacts in place and keeps the order of the remaining PPIs; Kept never passes Index.
    for (UINTN Index = 0; Index < gFakePei.PpiCount; Index++)
    {
        if (!CompareGuid(gFakePei.Ppis[Index]->Guid, Guid))
        {
            gFakePei.Ppis[Kept++] = gFakePei.Ppis[Index];
        }
    }
    gFakePei.PpiCount = Kept;
}

EFI_STATUS EFIAPI PeiServicesAllocatePool(IN UINTN Size, OUT VOID** Buffer)
{
    // Rounds up to the alignment: 13 gives (13 + 7) & ~7 = 16. A size of 0 gives 0, which returns
    // the address the next allocation will also get.
    UINTN Rounded = (Size + POOL_ALIGNMENT - 1) & ~(UINTN)(POOL_ALIGNMENT - 1);

    gFakePei.AllocateCalls++;
    // Free room is compared as size minus used, so adding Rounded to mPoolUsed cannot overflow. On
    // failure Buffer is left as the caller had it.
    if (gFakePei.PoolExhausted || Rounded > sizeof(mPool) - mPoolUsed)
    {
        return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = &mPool[mPoolUsed];
    mPoolUsed += Rounded;
    gFakePei.LastAllocation = *Buffer;
    // The size as requested, not the rounded one.
    gFakePei.LastAllocationSize = Size;
    return EFI_SUCCESS;
}

// The PEI core's own checks on a list of one descriptor: it must name a
// PPI and end the list, or the core would walk on past it.
static BOOLEAN IsValidSingleDescriptor(CONST EFI_PEI_PPI_DESCRIPTOR* PpiList)
{
    return PpiList != NULL && PpiList->Guid != NULL &&
           (PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 &&
           (PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0;
}

EFI_STATUS EFIAPI
PeiServicesInstallPpi(IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList)
{
    EFI_STATUS Status;

    // The call is recorded before any check, so a refused list still shows in InstallCalls and
    // LastInstalled.
    gFakePei.InstallCalls++;
    gFakePei.LastInstalled = PpiList;
    if (!IsValidSingleDescriptor(PpiList))
    {
        return EFI_INVALID_PARAMETER;
    }
    // An error setting refuses the PPI without adding it. A warning setting adds it and returns
    // the warning. Zero returns success.
    if (EFI_ERROR(gFakePei.InstallPpiResult))
    {
        return gFakePei.InstallPpiResult;
    }
    Status = AddToDatabase(PpiList);
    return EFI_ERROR(Status) ? Status : gFakePei.InstallPpiResult;
}

EFI_STATUS EFIAPI PeiServicesLocatePpi(
    IN CONST EFI_GUID* Guid, IN UINTN Instance,
    IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor OPTIONAL, IN OUT VOID** Ppi)
{
    UINTN Seen = 0;

    gFakePei.LocateCalls++;
    gFakePei.LastLocateGuid = *Guid;
    gFakePei.LastLocateInstance = Instance;
    gFakePei.LastLocateWantedDescriptor = PpiDescriptor != NULL;
    for (UINTN Index = 0; Index < gFakePei.PpiCount; Index++)
    {
        CONST EFI_PEI_PPI_DESCRIPTOR* Found = gFakePei.Ppis[Index];

        // Seen counts only matching entries, in database order: with matches at indices 1 and 3,
        // Instance 1 finds index 3.
        if (!CompareGuid(Found->Guid, Guid) || Seen++ != Instance)
        {
            continue;
        }
        if (PpiDescriptor != NULL)
        {
            *PpiDescriptor = (EFI_PEI_PPI_DESCRIPTOR*)Found;
        }
        *Ppi = Found->Ppi;
        return EFI_SUCCESS;
    }
    // Neither PpiDescriptor nor Ppi is written on this path.
    return EFI_NOT_FOUND;
}

ASSERT_FIRMWARE_CALL(PeiServicesAllocatePool,
                     EFI_STATUS(FIRMWARE_CALL*)(UINTN, VOID**));
ASSERT_FIRMWARE_CALL(PeiServicesInstallPpi,
                     EFI_STATUS(FIRMWARE_CALL*)(CONST EFI_PEI_PPI_DESCRIPTOR*));
ASSERT_FIRMWARE_CALL(PeiServicesLocatePpi,
                     EFI_STATUS(FIRMWARE_CALL*)(CONST EFI_GUID*, UINTN,
                                                EFI_PEI_PPI_DESCRIPTOR**,
                                                VOID**));
ASSERT_FIRMWARE_CALL(CopyMem, VOID*(FIRMWARE_CALL*)(VOID*, CONST VOID*, UINTN));
ASSERT_FIRMWARE_CALL(SetMem, VOID*(FIRMWARE_CALL*)(VOID*, UINTN, UINT8));
ASSERT_FIRMWARE_CALL(ZeroMem, VOID*(FIRMWARE_CALL*)(VOID*, UINTN));
ASSERT_FIRMWARE_CALL(CompareGuid,
                     BOOLEAN(FIRMWARE_CALL*)(CONST EFI_GUID*, CONST EFI_GUID*));

VOID* EFIAPI CopyMem(OUT VOID* DestinationBuffer, IN CONST VOID* SourceBuffer,
                     IN UINTN Length)
{
    // memmove, so overlapping buffers are copied correctly.
    return memmove(DestinationBuffer, SourceBuffer, Length);
}

VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value)
{
    return memset(Buffer, Value, Length);
}

VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length)
{
    return memset(Buffer, 0, Length);
}

BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID* Guid1, IN CONST EFI_GUID* Guid2)
{
    return memcmp(Guid1, Guid2, sizeof(EFI_GUID)) == 0;
}

static FAKE_IPMI* FindFakeIpmi(CONST IPMI_INTERFACE_PPI* This)
{
    for (UINTN Index = 0; Index < mFakeIpmiCount; Index++)
    {
        // A fake is identified by the address of its embedded Ppi, not by its contents.
        if (&mFakeIpmis[Index]->Ppi == This)
        {
            return mFakeIpmis[Index];
        }
    }
    return NULL;
}

static EFI_STATUS EFIAPI FakeExecuteCommand(
    IN IPMI_INTERFACE_PPI* This, IN IPMI_REQUEST_HEADER RequestHeader,
    IN UINT8* RequestData, IN UINT8 RequestDataSize, OUT UINT8* ResponseData,
    IN OUT UINT8* ResponseDataSize, OUT UINT8* StatusCode OPTIONAL)
{
    FAKE_IPMI* Ipmi = FindFakeIpmi(This);

    // A This that is no PPI of ours cannot be answered: record it apart.
    if (Ipmi == NULL)
    {
        gFakePei.StrayIpmiCalls++;
        return EFI_DEVICE_ERROR;
    }
    Ipmi->Calls++;
    Ipmi->Header = RequestHeader;
    Ipmi->DataSize = RequestDataSize;
    // Cleared first, so bytes past DataSize never hold an earlier request. Data holds 255 bytes,
    // the most a UINT8 size can ask for.
    memset(Ipmi->Data, 0, sizeof(Ipmi->Data));
    if (RequestData != NULL)
    {
        memcpy(Ipmi->Data, RequestData, RequestDataSize);
    }
    Ipmi->HadResponseBuffer = ResponseData != NULL;
    Ipmi->HadResponseSize = ResponseDataSize != NULL;
    // The room the caller offered, read before OnCommand runs.
    Ipmi->ResponseRoom = ResponseDataSize != NULL ? *ResponseDataSize : 0;
    Ipmi->HadStatusCode = StatusCode != NULL;
    if (Ipmi->OnCommand != NULL)
    {
        // Runs after the whole request is recorded, so the hook sees this call's header and data.
        // Result is read only after it returns.
        Ipmi->OnCommand(Ipmi);
    }
    return Ipmi->Result;
}

ASSERT_FIRMWARE_CALL(FakeExecuteCommand,
                     EFI_STATUS(FIRMWARE_CALL*)(IPMI_INTERFACE_PPI*,
                                                IPMI_REQUEST_HEADER, UINT8*,
                                                UINT8, UINT8*, UINT8*, UINT8*));

VOID FakeIpmiInit(FAKE_IPMI* Ipmi, EFI_STATUS Result)
{
    memset(Ipmi, 0, sizeof(*Ipmi));
    Ipmi->Ppi.ExecuteCommand = FakeExecuteCommand;
    Ipmi->Descriptor.Flags =
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Ipmi->Descriptor.Guid = &gIpmiInterfacePpiGuid;
    Ipmi->Descriptor.Ppi = &Ipmi->Ppi;
    Ipmi->Result = Result;
    // Initialising the same structure again resets it but does not register it a second time.
    if (FindFakeIpmi(&Ipmi->Ppi) == NULL && mFakeIpmiCount < MAX_FAKE_IPMIS)
    {
        mFakeIpmis[mFakeIpmiCount++] = Ipmi;
    }
}
