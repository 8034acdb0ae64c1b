/** @file
  KorvPei on the fake PEI core: the installed record, the entry point's
  outcomes and the requests each service hands to the IPMI interface, and
  the fake core's debug output, formatted as the firmware formats it.
  Built natively (the module in the X64 calling convention) and for IA32;
  the exact IA32 offsets are checked there. Every call into the module
  goes through FakePeiCallModule, on a stack and pool full of garbage.

  SPDX-License-Identifier: Apache-2.0
**/

#include "AutoGen.h"
#include "KorvPei.h"
#include "fake_pei.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int gFailures;
static const char* gCase = "";

#define CHECK(Cond)                                                            \
    do                                                                         \
    {                                                                          \
        if (!(Cond))                                                           \
        {                                                                      \
            gFailures++;                                                       \
            fprintf(stderr, "FAIL [%s] line %d: %s\n", gCase, __LINE__,        \
                    #Cond);                                                    \
        }                                                                      \
    } while (0)

#define CHECK_STATUS(Actual, Expected)                                         \
    do                                                                         \
    {                                                                          \
        EFI_STATUS A_ = (Actual);                                              \
        EFI_STATUS E_ = (Expected);                                            \
        if (A_ != E_)                                                          \
        {                                                                      \
            gFailures++;                                                       \
            fprintf(stderr, "FAIL [%s] line %d: %s is 0x%llx, not 0x%llx\n",   \
                    gCase, __LINE__, #Actual, (unsigned long long)A_,          \
                    (unsigned long long)E_);                                   \
        }                                                                      \
    } while (0)

// The statuses as numbers, for this machine's word size.
#define HIGH_BIT ((EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1))
#define STATUS_INVALID_PARAMETER (HIGH_BIT | 2)
#define STATUS_UNSUPPORTED (HIGH_BIT | 3)
#define STATUS_NOT_READY (HIGH_BIT | 6)
#define STATUS_DEVICE_ERROR (HIGH_BIT | 7)
#define STATUS_OUT_OF_RESOURCES (HIGH_BIT | 9)
#define STATUS_TIMEOUT (HIGH_BIT | 18)
#define STATUS_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)

#define MSG_NO_POOL                                                            \
    "[KorvPeim] Unable to allocate resources to install KorvPeim module \n"
#define MSG_BAD_DESCRIPTOR "Invalid Ppi descriptor \n"
#define MSG_NO_ROOM "No additonal space to install KorvPeim module \n"
#define MSG_SEND_FAILED " Error reporting data\n"
#define LEVEL_ERROR 0x80000000u

#define TEXT_FIELD_SIZE 176

// ---------------------------------------------------------------------------
// Helpers

// Checks that the debug output is exactly the one message, or nothing.
static void CheckMessage(const char* Expected)
{
    if (Expected == NULL)
    {
        CHECK(gFakePei.MessageCount == 0);
        return;
    }
    CHECK(gFakePei.MessageCount == 1);
    CHECK(strcmp(gFakePei.Messages[0].Text, Expected) == 0);
    CHECK(gFakePei.Messages[0].Level == LEVEL_ERROR);
    CHECK(gFakePei.Messages[0].Misprints == 0);
}

static EFI_STATUS EnterModule(VOID* Context)
{
    (VOID) Context;
    return ProcessModuleEntryPointList(NULL, NULL);
}

// Runs the module's entry as the PEI core would, on a fresh fake core.
static EFI_STATUS DispatchModule(BOOLEAN PoolExhausted,
                                 EFI_STATUS InstallPpiResult)
{
    FakePeiReset();
    gFakePei.PoolExhausted = PoolExhausted;
    gFakePei.InstallPpiResult = InstallPpiResult;
    return FakePeiCallModule(EnterModule, NULL);
}

// The module installed and found by GUID, as a consuming PEIM finds it.
static ERROR_REPORT_PPI* LoadModule(void)
{
    VOID* Ppi = NULL;

    if (EFI_ERROR(DispatchModule(FALSE, EFI_SUCCESS)) ||
        EFI_ERROR(PeiServicesLocatePpi(&gErrorReportPpiGuid, 0, NULL, &Ppi)))
    {
        return NULL;
    }
    FakePeiClearRecords();
    return Ppi;
}

// A text field whose last byte is the last readable one: reading past the
// field ends the test with a fault.
static CHAR8* TextFieldBeforeGuardPage(void)
{
    long Page = sysconf(_SC_PAGESIZE);
    UINT8* Area = mmap(NULL, (size_t)Page * 2, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (Area == MAP_FAILED || mprotect(Area + Page, (size_t)Page, PROT_NONE))
    {
        perror("guard page");
        return NULL;
    }
    return (CHAR8*)(Area + Page - TEXT_FIELD_SIZE);
}

// Registry format "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to the bytes of
// an EFI_GUID in memory: the first three fields little-endian, the last
// eight bytes in order.
static void GuidBytes(const char* Text, UINT8 Bytes[16])
{
    static const int Order[16] = {3, 2, 1,  0,  5,  4,  7,  6,
                                  8, 9, 10, 11, 12, 13, 14, 15};
    UINT8 Plain[16];
    int Count = 0;

    for (const char* P = Text; *P != '\0' && Count < 16; P++)
    {
        unsigned int Byte;

        if (*P == '-')
        {
            continue;
        }
        sscanf(P, "%2x", &Byte);
        Plain[Count++] = (UINT8)Byte;
        P++;
    }
    for (int I = 0; I < 16; I++)
    {
        Bytes[Order[I]] = Plain[I];
    }
}

// ---------------------------------------------------------------------------
// Identifiers

static void TestGuids(void)
{
    static const struct
    {
        const char* Name;
        const EFI_GUID* Guid;
        const char* Registry;
    } Cases[] = {
        {"gErrorReportPpiGuid", &gErrorReportPpiGuid,
         "A1A42278-17D7-4842-A609-DA906C1F5C90"},
        {"gIpmiInterfacePpiGuid", &gIpmiInterfacePpiGuid,
         "D7C7D1FE-2548-46E0-96F9-82B1E41AFD4D"},
        {"module FILE_GUID", &gEfiCallerIdGuid,
         "C56A380C-A7E2-4A84-B7BB-6DE2D5CFB5B9"},
    };

    for (size_t I = 0; I < sizeof(Cases) / sizeof(Cases[0]); I++)
    {
        UINT8 Expected[16];

        gCase = Cases[I].Name;
        GuidBytes(Cases[I].Registry, Expected);
        CHECK(memcmp(Cases[I].Guid, Expected, 16) == 0);
    }

    // The headers' initializers must agree with the package declaration.
    gCase = "GUID macros";
    EFI_GUID FromMacro[] = {ERROR_REPORT_PPI_GUID, IPMI_INTERFACE_PPI_GUID};
    CHECK(CompareGuid(&FromMacro[0], &gErrorReportPpiGuid));
    CHECK(CompareGuid(&FromMacro[1], &gIpmiInterfacePpiGuid));
}

// ---------------------------------------------------------------------------
// Calling convention of the module's entry points

// Other modules call the services, and the PEI core the entry point, in the
// firmware's calling convention.
#define ASSERT_FIRMWARE_TYPE(Type, Expected)                                   \
    _Static_assert(__builtin_types_compatible_p(Type, Expected),               \
                   #Type " lacks the firmware's calling convention")
ASSERT_FIRMWARE_TYPE(ERROR_REPORT_TEXT,
                     EFI_STATUS(FIRMWARE_CALL*)(UINT8, UINT8, UINT8, CHAR8*));
ASSERT_FIRMWARE_TYPE(ERROR_REPORT_FLAG_CLEAR, EFI_STATUS(FIRMWARE_CALL*)(void));
ASSERT_FIRMWARE_TYPE(ERROR_REPORT_FLAG_SET, EFI_STATUS(FIRMWARE_CALL*)(void));
ASSERT_FIRMWARE_TYPE(ERROR_REPORT_VALUE, EFI_STATUS(FIRMWARE_CALL*)(UINT8));
ASSERT_FIRMWARE_CALL(KorvPeiEntryPoint,
                     EFI_STATUS(FIRMWARE_CALL*)(EFI_PEI_FILE_HANDLE,
                                                CONST EFI_PEI_SERVICES**));

// ---------------------------------------------------------------------------
// Layout of the PPI and of the installed record

static void TestLayout(void)
{
    gCase = "PPI layout";
    // Four pointers in the caller-visible order.
    CHECK(offsetof(ERROR_REPORT_PPI, ReportText) == 0 * sizeof(VOID*));
    CHECK(offsetof(ERROR_REPORT_PPI, ReportFlagClear) == 1 * sizeof(VOID*));
    CHECK(offsetof(ERROR_REPORT_PPI, ReportFlagSet) == 2 * sizeof(VOID*));
    CHECK(offsetof(ERROR_REPORT_PPI, ReportValue) == 3 * sizeof(VOID*));
    CHECK(sizeof(ERROR_REPORT_PPI) == 4 * sizeof(VOID*));
    CHECK(offsetof(ERROR_REPORT_PRIVATE, Signature) == 0);
    CHECK(offsetof(ERROR_REPORT_PRIVATE, Ppi) == 8);
#if defined(__i386__)
    gCase = "IA32 layout";
    CHECK(sizeof(UINTN) == 4);
    CHECK(offsetof(ERROR_REPORT_PPI, ReportText) == 0);
    CHECK(offsetof(ERROR_REPORT_PPI, ReportFlagClear) == 4);
    CHECK(offsetof(ERROR_REPORT_PPI, ReportFlagSet) == 8);
    CHECK(offsetof(ERROR_REPORT_PPI, ReportValue) == 12);
    CHECK(sizeof(ERROR_REPORT_PPI) == 16);
    CHECK(offsetof(ERROR_REPORT_PRIVATE, PpiDescriptor) == 24);
    CHECK(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
    CHECK(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
#endif

    gCase = "installed record";
    CHECK_STATUS(DispatchModule(FALSE, EFI_SUCCESS), EFI_SUCCESS);
    const EFI_PEI_PPI_DESCRIPTOR* Descriptor = gFakePei.LastInstalled;
    CHECK(Descriptor != NULL);
    if (Descriptor == NULL)
    {
        return;
    }
    UINT8* Record = gFakePei.LastAllocation;
    CHECK(Record != NULL);
    CHECK(gFakePei.LastAllocationSize >= sizeof(ERROR_REPORT_PRIVATE));
    // The descriptor handed to the PEI core lives inside the record.
    CHECK((const UINT8*)Descriptor ==
          Record + offsetof(ERROR_REPORT_PRIVATE, PpiDescriptor));
    CHECK(memcmp(Record, "vodrelin", 8) == 0);
    CHECK(((ERROR_REPORT_PRIVATE*)Record)->Signature == 0x6E696C6572646F76ULL);
    CHECK(Descriptor->Flags == 0x80000010u);
    CHECK(Descriptor->Guid == &gErrorReportPpiGuid);
    CHECK(Descriptor->Ppi == Record + 8);
}

// ---------------------------------------------------------------------------
// Entry point

static void TestEntryPoint(void)
{
    static const struct
    {
        const char* Name;
        BOOLEAN PoolExhausted;
        EFI_STATUS InstallResult;
        EFI_STATUS Expected;
        const char* Message;
        BOOLEAN Installed;
    } Cases[] = {
        {"pool exhausted", TRUE, EFI_SUCCESS, STATUS_OUT_OF_RESOURCES,
         MSG_NO_POOL, FALSE},
        {"installed", FALSE, EFI_SUCCESS, EFI_SUCCESS, NULL, TRUE},
        {"descriptor rejected", FALSE, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER, MSG_BAD_DESCRIPTOR, FALSE},
        {"no room for another PPI", FALSE, STATUS_OUT_OF_RESOURCES,
         STATUS_OUT_OF_RESOURCES, MSG_NO_ROOM, FALSE},
        // Not installed: the failure is passed on, not turned into success.
        {"other install failure", FALSE, STATUS_DEVICE_ERROR,
         STATUS_DEVICE_ERROR, NULL, FALSE},
        {"installed with a warning", FALSE, STATUS_WARN_BUFFER_TOO_SMALL,
         EFI_SUCCESS, NULL, TRUE},
    };

    for (size_t I = 0; I < sizeof(Cases) / sizeof(Cases[0]); I++)
    {
        VOID* Ppi = NULL;

        gCase = Cases[I].Name;
        CHECK_STATUS(
            DispatchModule(Cases[I].PoolExhausted, Cases[I].InstallResult),
            Cases[I].Expected);
        CheckMessage(Cases[I].Message);
        CHECK(gFakePei.InstallCalls == (Cases[I].PoolExhausted ? 0u : 1u));
        EFI_STATUS Found =
            PeiServicesLocatePpi(&gErrorReportPpiGuid, 0, NULL, &Ppi);
        CHECK((Found == EFI_SUCCESS) == (Cases[I].Installed == TRUE));
    }
}

// ---------------------------------------------------------------------------
// Services

static CHAR8* gTextField;

// The example field: three letters followed by zeros.
static void FillLettersThenZeros(CHAR8* Field)
{
    memset(Field, 0, TEXT_FIELD_SIZE);
    memcpy(Field, "BMC", 3);
}

// A field whose second byte is zero and whose other bytes are not: only a
// copy of the whole field, not a string copy, sends it all.
static void FillZeroInside(CHAR8* Field)
{
    for (int I = 0; I < TEXT_FIELD_SIZE; I++)
    {
        Field[I] = (CHAR8)(0xFF - I);
    }
    Field[1] = 0;
}

// The calls into the module: Context is the located ERROR_REPORT_PPI.
static EFI_STATUS CallValue5A(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportValue(0x5A);
}

static EFI_STATUS CallValueFF(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportValue(0xFF);
}

static EFI_STATUS CallFlagSet(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportFlagSet();
}

static EFI_STATUS CallFlagClear(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportFlagClear();
}

static EFI_STATUS CallText123(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportText(1, 2, 3, gTextField);
}

static EFI_STATUS CallTextZeroInside(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportText(0xFE, 0x00, 0x80, gTextField);
}

typedef struct
{
    const char* Name;
    void (*FillField)(CHAR8* Field); ///< NULL: no text field
    FAKE_PEI_MODULE_CALL Call;
    UINT32 Header;
    void (*Expect)(UINT8* Data);
    UINT8 Size;
    BOOLEAN ReportsFailure;
} SERVICE_CASE;

// The field is filled first: the stack below the call stays garbage.
static EFI_STATUS CallService(const SERVICE_CASE* Case, ERROR_REPORT_PPI* Ppi)
{
    if (Case->FillField != NULL)
    {
        Case->FillField(gTextField);
    }
    return FakePeiCallModule(Case->Call, Ppi);
}

static void ExpectValue5A(UINT8* Data)
{
    Data[0] = 0x00;
    Data[1] = 0x5A;
}

static void ExpectValueFF(UINT8* Data)
{
    Data[0] = 0x00;
    Data[1] = 0xFF;
}

static void ExpectFlagSet(UINT8* Data)
{
    Data[0] = 0x01;
}

static void ExpectFlagClear(UINT8* Data)
{
    Data[0] = 0x00;
}

static void ExpectText123(UINT8* Data)
{
    Data[0] = 0x01;
    Data[1] = 0x02;
    Data[2] = 0x03;
    Data[3] = 'B';
    Data[4] = 'M';
    Data[5] = 'C';
    // 173 zero bytes follow: Data is cleared by the caller.
}

static void ExpectTextZeroInside(UINT8* Data)
{
    Data[0] = 0xFE;
    Data[1] = 0x00;
    Data[2] = 0x80;
    for (int I = 0; I < TEXT_FIELD_SIZE; I++)
    {
        Data[3 + I] = (UINT8)(0xFF - I);
    }
    Data[4] = 0;
}

// Header: byte 0 is network function 0x3A shifted over LUN 0 (0xE8), byte 1
// the command, the upper half zero.
static const SERVICE_CASE gServices[] = {
    {"ReportValue(0x5A)", NULL, CallValue5A, 0x00007AE8, ExpectValue5A, 2,
     TRUE},
    {"ReportValue(0xFF)", NULL, CallValueFF, 0x00007AE8, ExpectValueFF, 2,
     TRUE},
    {"ReportFlagSet", NULL, CallFlagSet, 0x000076E8, ExpectFlagSet, 1, TRUE},
    {"ReportFlagClear", NULL, CallFlagClear, 0x000076E8, ExpectFlagClear, 1,
     TRUE},
    {"ReportText(1, 2, 3, letters and zeros)", FillLettersThenZeros,
     CallText123, 0x000077E8, ExpectText123, 179, FALSE},
    {"ReportText(zero inside the field)", FillZeroInside, CallTextZeroInside,
     0x000077E8, ExpectTextZeroInside, 179, FALSE},
};

#define SERVICE_COUNT (sizeof(gServices) / sizeof(gServices[0]))

static void TestRequests(void)
{
    for (size_t I = 0; I < SERVICE_COUNT; I++)
    {
        const SERVICE_CASE* Case = &gServices[I];
        ERROR_REPORT_PPI* Ppi = LoadModule();
        FAKE_IPMI Ipmi;
        UINT8 Expected[FAKE_IPMI_MAX_REQUEST] = {0};

        gCase = Case->Name;
        CHECK(Ppi != NULL);
        if (Ppi == NULL)
        {
            continue;
        }
        FakeIpmiInit(&Ipmi, EFI_SUCCESS);
        FakePeiAddPpi(&Ipmi.Descriptor);

        CHECK_STATUS(CallService(Case, Ppi), EFI_SUCCESS);
        CheckMessage(NULL);
        CHECK(gFakePei.LastLocateInstance == 0);
        CHECK(!gFakePei.LastLocateWantedDescriptor);
        CHECK(CompareGuid(&gFakePei.LastLocateGuid, &gIpmiInterfacePpiGuid));
        CHECK(gFakePei.StrayIpmiCalls == 0);
        CHECK(Ipmi.Calls == 1);
        CHECK(Ipmi.Header == Case->Header);
        CHECK(Ipmi.DataSize == Case->Size);
        Case->Expect(Expected);
        CHECK(memcmp(Ipmi.Data, Expected, sizeof(Expected)) == 0);
        CHECK(Ipmi.HadResponseBuffer);
        CHECK(Ipmi.HadResponseSize);
        CHECK(Ipmi.ResponseRoom == 0);
        CHECK(!Ipmi.HadStatusCode);
    }
}

static void TestFailures(void)
{
    static const struct
    {
        const char* Name;
        BOOLEAN IpmiPresent;
        EFI_STATUS CommandResult;
        EFI_STATUS Expected;
    } Outcomes[] = {
        {"no IPMI interface", FALSE, EFI_SUCCESS, STATUS_UNSUPPORTED},
        {"device error", TRUE, STATUS_DEVICE_ERROR, STATUS_UNSUPPORTED},
        {"time-out", TRUE, STATUS_TIMEOUT, STATUS_UNSUPPORTED},
        {"not ready", TRUE, STATUS_NOT_READY, STATUS_UNSUPPORTED},
        // Only the high bit makes a failure.
        {"warning", TRUE, STATUS_WARN_BUFFER_TOO_SMALL, EFI_SUCCESS},
    };
    char Name[128];

    for (size_t O = 0; O < sizeof(Outcomes) / sizeof(Outcomes[0]); O++)
    {
        for (size_t S = 0; S < SERVICE_COUNT; S++)
        {
            ERROR_REPORT_PPI* Ppi = LoadModule();
            FAKE_IPMI Ipmi;
            BOOLEAN Failed = EFI_ERROR(Outcomes[O].Expected);

            snprintf(Name, sizeof(Name), "%s, %s", gServices[S].Name,
                     Outcomes[O].Name);
            gCase = Name;
            CHECK(Ppi != NULL);
            if (Ppi == NULL)
            {
                continue;
            }
            FakeIpmiInit(&Ipmi, Outcomes[O].CommandResult);
            if (Outcomes[O].IpmiPresent)
            {
                FakePeiAddPpi(&Ipmi.Descriptor);
            }

            CHECK_STATUS(CallService(&gServices[S], Ppi), Outcomes[O].Expected);
            CHECK(Ipmi.Calls == (Outcomes[O].IpmiPresent ? 1u : 0u));
            CheckMessage(Failed && gServices[S].ReportsFailure ? MSG_SEND_FAILED
                                                               : NULL);
        }
    }
}

// Each call locates the interface anew: a replacement is used at once and
// a removal shows at once.
static void TestLocatedEveryCall(void)
{
    for (size_t S = 0; S < SERVICE_COUNT; S++)
    {
        ERROR_REPORT_PPI* Ppi = LoadModule();
        FAKE_IPMI First;
        FAKE_IPMI Second;

        gCase = gServices[S].Name;
        CHECK(Ppi != NULL);
        if (Ppi == NULL)
        {
            continue;
        }
        FakeIpmiInit(&First, EFI_SUCCESS);
        FakeIpmiInit(&Second, EFI_SUCCESS);

        FakePeiAddPpi(&First.Descriptor);
        CHECK_STATUS(CallService(&gServices[S], Ppi), EFI_SUCCESS);
        FakePeiRemovePpi(&gIpmiInterfacePpiGuid);
        FakePeiAddPpi(&Second.Descriptor);
        CHECK_STATUS(CallService(&gServices[S], Ppi), EFI_SUCCESS);
        CHECK(First.Calls == 1);
        CHECK(Second.Calls == 1);

        FakePeiRemovePpi(&gIpmiInterfacePpiGuid);
        CHECK_STATUS(CallService(&gServices[S], Ppi), STATUS_UNSUPPORTED);
        CHECK(First.Calls == 1);
        CHECK(Second.Calls == 1);
    }
}

static EFI_STATUS CallTextWithoutField(VOID* Ppi)
{
    return ((ERROR_REPORT_PPI*)Ppi)->ReportText(1, 2, 3, NULL);
}

// Without a text field there is nothing to send.
static void TestTextWithoutField(void)
{
    ERROR_REPORT_PPI* Ppi = LoadModule();
    FAKE_IPMI Ipmi;

    gCase = "ReportText(NULL)";
    CHECK(Ppi != NULL);
    if (Ppi == NULL)
    {
        return;
    }
    FakeIpmiInit(&Ipmi, EFI_SUCCESS);
    FakePeiAddPpi(&Ipmi.Descriptor);
    CHECK_STATUS(FakePeiCallModule(CallTextWithoutField, Ppi),
                 STATUS_UNSUPPORTED);
    CHECK(Ipmi.Calls == 0);
    CheckMessage(NULL);
}

// ---------------------------------------------------------------------------
// The fake core's debug output, formatted as the firmware formats it

// Checks the one message just printed: with no misprint, its whole text;
// after a misprint, the end of it (the arguments after a misread one still
// print).
static void CheckPrint(const char* Call, const char* Expected, UINTN Misprints)
{
    const FAKE_DEBUG_MESSAGE* Message = &gFakePei.Messages[0];
    size_t Length = strlen(Message->Text);
    size_t ExpectedLength = strlen(Expected);

    gCase = Call;
    CHECK(gFakePei.MessageCount == 1);
    CHECK(Message->Misprints == Misprints);
    if (Misprints == 0 ? strcmp(Message->Text, Expected) != 0
                       : Length < ExpectedLength ||
                             strcmp(Message->Text + Length - ExpectedLength,
                                    Expected) != 0)
    {
        gFailures++;
        fprintf(stderr, "FAIL [%s]: printed \"%s\", expected \"%s\"\n", Call,
                Message->Text, Expected);
    }
}

#define EXPECT_PRINT(Expected, Misprints, ...)                                 \
    do                                                                         \
    {                                                                          \
        gFakePei.MessageCount = 0;                                             \
        DebugPrint(DEBUG_INFO, __VA_ARGS__);                                   \
        CheckPrint(#__VA_ARGS__, Expected, Misprints);                         \
    } while (0)

static void TestDebugPrint(void)
{
    static const CHAR8 Ascii[] = "PEI";
    static const CHAR16 Wide[] = {'P', 'E', 'I', 0};
    VOID* Pointer = (VOID*)(UINTN)0x1234;
    // UINTN is int on IA32: only on x64 does it misprint where int is read.
    BOOLEAN UintnIs64 = sizeof(UINTN) == 8;

    FakePeiReset();
    gFakePei.QuietMisprints = TRUE;
    // What prints as meant.
    EXPECT_PRINT("PEI|PEI|PEI", 0, "%a|%s|%S", Ascii, Wide, Wide);
    EXPECT_PRINT("[  PEI|PEI  |PE|   PEI]", 0, "[%5a|%-5a|%.2a|%*a]", Ascii,
                 Ascii, Ascii, (UINTN)6, Ascii);
    EXPECT_PRINT("-42|42|+42| 42|-2147483648|4294967295", 0,
                 "%d|%u|%+d|% d|%d|%u", -42, 42u, 42, 42, -2147483647 - 1,
                 0xFFFFFFFFu);
    EXPECT_PRINT("BEEF|0000BEEF|  BEEF|BEEF  |000A", 0, "%x|%08x|%6x|%-6x|%4X",
                 0xBEEFu, 0xBEEFu, 0xBEEFu, 0xBEEFu, 0xAu);
    EXPECT_PRINT("123456789AB|-1234567890123|18446744073709551615", 0,
                 "%lx|%ld|%Lu", (UINT64)0x123456789AB, (INT64)-1234567890123,
                 (UINT64)-1);
    EXPECT_PRINT("0000000123456789AB", 0, "%018lx", (UINT64)0x123456789AB);
    EXPECT_PRINT("1,234,567|-1,000", 0, "%,d|%,d", 1234567, -1000);
    EXPECT_PRINT("1234|00001234", 0, "%p|%8p", Pointer, Pointer);
    EXPECT_PRINT("K|100%", 0, "%c|100%%", 'K');
    EXPECT_PRINT("A1A42278-17D7-4842-A609-DA906C1F5C90", 0, "%g",
                 &gErrorReportPpiGuid);
    EXPECT_PRINT("Unsupported|Success", 0, "%r|%r", EFI_UNSUPPORTED,
                 EFI_SUCCESS);

    // What the firmware would misprint.
    EXPECT_PRINT("", 1, "%s", Ascii);
    EXPECT_PRINT("", 1, "%a", Wide);
    EXPECT_PRINT(" PEI", 1, "%d %a", (UINT64)1, Ascii);
    EXPECT_PRINT("", 1, "%lx", 1);
    EXPECT_PRINT("", 1, "%a", 5);
    EXPECT_PRINT("", 1, "%p", 5);
    EXPECT_PRINT("", 1, "%c", 0x263A);
    EXPECT_PRINT("", 1, "%q", 1);
    EXPECT_PRINT("", 1, "%d %d", 1);
    EXPECT_PRINT("", 1, "50%");
    EXPECT_PRINT(UintnIs64 ? "" : "1", UintnIs64, "%x", (UINTN)1);
    EXPECT_PRINT(UintnIs64 ? "PEI" : "   PEI", UintnIs64, "%*a", 6, Ascii);

    // The misprints above were the point; the module must make none.
    gFakeDebugMisprints = 0;
}

int main(void)
{
    gTextField = TextFieldBeforeGuardPage();
    if (gTextField == NULL)
    {
        return 1;
    }
    TestDebugPrint();
    TestGuids();
    TestLayout();
    TestEntryPoint();
    TestRequests();
    TestFailures();
    TestLocatedEveryCall();
    TestTextWithoutField();
    gCase = "the module's debug messages";
    CHECK(gFakeDebugMisprints == 0);
    if (gFailures != 0)
    {
        fprintf(stderr, "%d check(s) failed\n", gFailures);
        return 1;
    }
    printf("KorvPei (%u-bit): all checks passed\n",
           (unsigned)(sizeof(VOID*) * 8));
    return 0;
}
