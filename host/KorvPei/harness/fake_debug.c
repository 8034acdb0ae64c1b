/** @file
  SPDX-License-Identifier: Apache-2.0

  The stand-in DebugPrint: formats a message as the firmware's print
  library documents its format and records it in gFakePei. A conversion the
  firmware would print wrongly is marked in the recorded text between "<!"
  and ">", told on standard error and counted in the message and in
  gFakeDebugMisprints.

  A conversion is %[flags][width][.precision]type:
    flags      '-' left-justify, '+' a sign also before positive numbers,
               ' ' a blank there instead, '0' pad numbers with zeros, ','
               group decimal digits by three (then '0' is ignored), 'L' or
               'l' the number is 64-bit (UINT64, INT64);
    width and precision: a decimal number, or '*' for a UINTN argument;
    type       '%'; 'c' a CHAR16 character; 'a' an ASCII string; 's' or 'S'
               a UCS-2 string; 'd' signed, 'u' unsigned decimal; 'x'
               hexadecimal with the digits 0..9 A..F, 'X' the same padded
               with zeros; 'p' a pointer in hexadecimal; 'g' an EFI_GUID *;
               't' an EFI_TIME *; 'r' the text of a RETURN_STATUS.
  Numbers without 'L' are read as int, whatever the caller passed. Line
  ends are recorded as the module wrote them (the firmware's output turns
  each into CR LF).

  Misprints: an unknown conversion, a conversion without an argument, an
  argument whose C type (noted by the DebugPrint macro of the stand-in
  DebugLib.h) is not the one the conversion reads, and a character beyond
  one byte, which the firmware's ASCII output cuts.
**/

#include "fake_pei.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

UINTN gFakeDebugMisprints;

// The argument kinds of the next call, format first, as the DebugPrint
// macro noted them; NULL when DebugPrint was called without the macro.
static CONST UINT8* mNotedKinds;
static UINTN mNotedCount;

VOID EFIAPI FakeDebugNoteArguments(UINTN Count, CONST UINT8* Kinds)
{
    mNotedKinds = Kinds;
    mNotedCount = Count;
}

#define FLAG_LEFT 0x01
#define FLAG_SIGN 0x02
#define FLAG_BLANK 0x04
#define FLAG_ZERO 0x08
#define FLAG_COMMA 0x10
#define FLAG_LONG 0x20

#define KIND(Kind) (1u << (Kind))
#define POINTER_KINDS                                                          \
    (KIND(FakeDebugArgAscii) | KIND(FakeDebugArgUcs2) |                        \
     KIND(FakeDebugArgPointer))
// UINTN: long on x64; on IA32 int, which passes as well.
#define UINTN_KINDS                                                            \
    (KIND(FakeDebugArgNative) |                                                \
     (sizeof(UINTN) == sizeof(int) ? KIND(FakeDebugArgInt) : 0))

static CONST CHAR8* CONST mKindNames[] = {
    [FakeDebugArgInt] = "an int",
    [FakeDebugArgNative] = "a UINTN or long",
    [FakeDebugArg64] = "a 64-bit integer",
    [FakeDebugArgAscii] = "an ASCII string",
    [FakeDebugArgUcs2] = "a UCS-2 string",
    [FakeDebugArgPointer] = "a pointer",
    [FakeDebugArgOther] = "a floating-point or structure value",
};

// How the firmware reads an argument off the list.
typedef enum
{
    ReadInt,
    ReadUint64,
    ReadUintn,
    ReadPointer
} READ_AS;

typedef struct
{
    UINT64 Number; ///< int arguments sign-extended
    CONST VOID* Pointer;
} ARGUMENT;

typedef struct
{
    UINT32 Flags;
    UINTN Width;
    UINTN Precision;
    BOOLEAN HasPrecision;
    CHAR8 Type;
} CONVERSION;

typedef struct
{
    VA_LIST Marker;
    CONST UINT8* Kinds; ///< NULL: not noted, the format is trusted
    UINTN KindCount;
    UINTN NextKind;
    BOOLEAN Lost; ///< an argument of unknown size was met
    CONST CHAR8* Format;
    CHAR8* Text;
    UINTN Size;
    UINTN Length;
    UINTN Misprints;
} PRINT_STATE;

static VOID PutChar(PRINT_STATE* State, CHAR8 Char)
{
    if (State->Length + 1 < State->Size)
    {
        State->Text[State->Length++] = Char;
        State->Text[State->Length] = '\0';
    }
}

static VOID PutRepeated(PRINT_STATE* State, CHAR8 Char, UINTN Count)
{
    for (UINTN Index = 0; Index < Count; Index++)
    {
        PutChar(State, Char);
    }
}

static VOID PutText(PRINT_STATE* State, CONST CHAR8* Text, UINTN Length)
{
    for (UINTN Index = 0; Index < Length; Index++)
    {
        PutChar(State, Text[Index]);
    }
}

// Text in a field of the conversion's width, padded with blanks.
static VOID PutField(PRINT_STATE* State, CONST CONVERSION* Conversion,
                     CONST CHAR8* Text, UINTN Length)
{
    UINTN Padding = Conversion->Width > Length ? Conversion->Width - Length : 0;

    if ((Conversion->Flags & FLAG_LEFT) == 0)
    {
        PutRepeated(State, ' ', Padding);
    }
    PutText(State, Text, Length);
    if ((Conversion->Flags & FLAG_LEFT) != 0)
    {
        PutRepeated(State, ' ', Padding);
    }
}

static VOID Misprint(PRINT_STATE* State, CONST CHAR8* Reason, ...)
    __attribute__((format(printf, 2, 3)));

static VOID Misprint(PRINT_STATE* State, CONST CHAR8* Reason, ...)
{
    CHAR8 Text[128];
    va_list Args;

    va_start(Args, Reason);
    vsnprintf(Text, sizeof(Text), Reason, Args);
    va_end(Args);
    State->Misprints++;
    gFakeDebugMisprints++;
    PutText(State, "<!", 2);
    PutText(State, Text, strlen(Text));
    PutChar(State, '>');
    if (!gFakePei.QuietMisprints)
    {
        fprintf(stderr, "DebugPrint misprints \"");
        for (CONST CHAR8* Char = State->Format; *Char != '\0'; Char++)
        {
            fprintf(stderr, *Char == '\n' ? "\\n" : "%c", *Char);
        }
        fprintf(stderr, "\": %s\n", Text);
    }
}

static ARGUMENT ReadArgument(PRINT_STATE* State, READ_AS ReadAs)
{
    ARGUMENT Argument = {0, NULL};

    switch (ReadAs)
    {
        case ReadInt:
            Argument.Number = (UINT64)(INT64)VA_ARG(State->Marker, int);
            break;
        case ReadUint64:
            Argument.Number = VA_ARG(State->Marker, UINT64);
            break;
        case ReadUintn:
            Argument.Number = VA_ARG(State->Marker, UINTN);
            break;
        case ReadPointer:
            Argument.Pointer = VA_ARG(State->Marker, VOID*);
            break;
    }
    return Argument;
}

// Skips an argument the conversion misreads, as what it is, so that the
// arguments after it are still read in step. FALSE for a kind whose size
// is not known.
static BOOLEAN SkipArgument(PRINT_STATE* State, UINT8 Kind)
{
    switch (Kind)
    {
        case FakeDebugArgInt:
            (VOID) VA_ARG(State->Marker, int);
            return TRUE;
        case FakeDebugArgNative:
            (VOID) VA_ARG(State->Marker, unsigned long);
            return TRUE;
        case FakeDebugArg64:
            (VOID) VA_ARG(State->Marker, UINT64);
            return TRUE;
        case FakeDebugArgAscii:
        case FakeDebugArgUcs2:
        case FakeDebugArgPointer:
            (VOID) VA_ARG(State->Marker, VOID*);
            return TRUE;
        default:
            return FALSE;
    }
}

/**
  Reads the next argument as the firmware does (ReadAs) into Argument.
  When the argument's noted kind is not among Accepted, the firmware would
  print garbage: the misprint is marked and FALSE returned.
**/
static BOOLEAN NextArgument(PRINT_STATE* State, CHAR8 Type, READ_AS ReadAs,
                            UINT32 Accepted, ARGUMENT* Argument)
{
    UINT8 Kind;

    if (State->Lost)
    {
        Misprint(State, "%%%c after an argument of unknown size", Type);
        return FALSE;
    }
    if (State->Kinds == NULL)
    {
        *Argument = ReadArgument(State, ReadAs);
        return TRUE;
    }
    if (State->NextKind == State->KindCount)
    {
        Misprint(State, "%%%c without an argument", Type);
        return FALSE;
    }
    Kind = State->Kinds[State->NextKind++];
    if ((Accepted & KIND(Kind)) != 0)
    {
        *Argument = ReadArgument(State, ReadAs);
        return TRUE;
    }
    Misprint(State, "%%%c given %s", Type,
             Kind < sizeof(mKindNames) / sizeof(mKindNames[0])
                 ? mKindNames[Kind]
                 : "an argument of unknown kind");
    State->Lost = !SkipArgument(State, Kind);
    return FALSE;
}

/**
  Reads the flags, width and precision after a '%' up to the type
  character. Flags may stand anywhere before the type, as in "%016lx".
  @return The format after the type character.
**/
static CONST CHAR8* ReadConversion(PRINT_STATE* State, CONST CHAR8* Format,
                                   CONVERSION* Conversion)
{
    BOOLEAN InPrecision = FALSE;
    BOOLEAN InNumber = FALSE;
    ARGUMENT Argument;

    memset(Conversion, 0, sizeof(*Conversion));
    for (;; Format++)
    {
        CHAR8 Char = *Format;
        UINTN* Target =
            InPrecision ? &Conversion->Precision : &Conversion->Width;

        if (Char >= '0' && Char <= '9' && (Char != '0' || InNumber))
        {
            *Target = *Target * 10 + (UINTN)(Char - '0');
            InNumber = TRUE;
            continue;
        }
        InNumber = FALSE;
        switch (Char)
        {
            case '-':
                Conversion->Flags |= FLAG_LEFT;
                break;
            case '+':
                Conversion->Flags |= FLAG_SIGN;
                break;
            case ' ':
                Conversion->Flags |= FLAG_BLANK;
                break;
            case ',':
                Conversion->Flags |= FLAG_COMMA;
                break;
            case 'L':
            case 'l':
                Conversion->Flags |= FLAG_LONG;
                break;
            case '0':
                if (InPrecision)
                {
                    InNumber = TRUE;
                }
                else
                {
                    Conversion->Flags |= FLAG_ZERO;
                }
                break;
            case '.':
                InPrecision = TRUE;
                Conversion->HasPrecision = TRUE;
                Conversion->Precision = 0;
                break;
            case '*':
                *Target =
                    NextArgument(State, '*', ReadUintn, UINTN_KINDS, &Argument)
                        ? (UINTN)Argument.Number
                        : 0;
                break;
            default:
                Conversion->Type = Char;
                return Char == '\0' ? Format : Format + 1;
        }
    }
}

/**
  A number: Negative with its Magnitude, in radix 10 or 16 (digits A..F),
  with the sign, grouping, precision (fewest digits) and width of the
  conversion.
**/
static VOID PutNumber(PRINT_STATE* State, CONST CONVERSION* Conversion,
                      UINT64 Magnitude, BOOLEAN Negative, UINT32 Radix)
{
    CHAR8 Reversed[64];
    UINTN Digits = 0;
    UINTN Length = 0;
    UINTN Padding;
    CHAR8 Sign = '\0';
    BOOLEAN Group = Radix == 10 && (Conversion->Flags & FLAG_COMMA) != 0;

    do
    {
        if (Group && Digits > 0 && Digits % 3 == 0)
        {
            Reversed[Length++] = ',';
        }
        Reversed[Length++] = "0123456789ABCDEF"[Magnitude % Radix];
        Magnitude /= Radix;
        Digits++;
    } while (Magnitude != 0);
    while (Conversion->HasPrecision && Digits < Conversion->Precision &&
           Length < sizeof(Reversed))
    {
        Reversed[Length++] = '0';
        Digits++;
    }

    if (Negative)
    {
        Sign = '-';
    }
    else if ((Conversion->Flags & FLAG_SIGN) != 0)
    {
        Sign = '+';
    }
    else if ((Conversion->Flags & FLAG_BLANK) != 0)
    {
        Sign = ' ';
    }
    Length += Sign != '\0';
    Padding = Conversion->Width > Length ? Conversion->Width - Length : 0;

    if ((Conversion->Flags & FLAG_LEFT) == 0 &&
        ((Conversion->Flags & FLAG_ZERO) == 0 || Group))
    {
        PutRepeated(State, ' ', Padding);
        Padding = 0;
    }
    if (Sign != '\0')
    {
        PutChar(State, Sign);
        Length--;
    }
    if ((Conversion->Flags & FLAG_LEFT) == 0)
    {
        PutRepeated(State, '0', Padding);
        Padding = 0;
    }
    while (Length > 0)
    {
        PutChar(State, Reversed[--Length]);
    }
    PutRepeated(State, ' ', Padding);
}

static VOID PutInteger(PRINT_STATE* State, CONVERSION* Conversion)
{
    BOOLEAN Wide = (Conversion->Flags & FLAG_LONG) != 0;
    ARGUMENT Argument;
    UINT64 Value;

    if (!NextArgument(State, Conversion->Type, Wide ? ReadUint64 : ReadInt,
                      Wide ? KIND(FakeDebugArg64) : KIND(FakeDebugArgInt),
                      &Argument))
    {
        return;
    }
    Value = Wide ? Argument.Number : (UINT32)Argument.Number;
    if (Conversion->Type == 'd')
    {
        INT64 Signed = Wide ? (INT64)Value : (INT64)(INT32)(UINT32)Value;

        PutNumber(State, Conversion,
                  Signed < 0 ? 0 - (UINT64)Signed : (UINT64)Signed, Signed < 0,
                  10);
        return;
    }
    // The sign flags belong to signed numbers.
    Conversion->Flags &= ~(UINT32)(FLAG_SIGN | FLAG_BLANK);
    if (Conversion->Type == 'u')
    {
        PutNumber(State, Conversion, Value, FALSE, 10);
        return;
    }
    Conversion->Flags &= ~(UINT32)FLAG_COMMA;
    if (Conversion->Type == 'X')
    {
        Conversion->Flags |= FLAG_ZERO;
    }
    PutNumber(State, Conversion, Value, FALSE, 16);
}

static VOID PutPointer(PRINT_STATE* State, CONVERSION* Conversion)
{
    ARGUMENT Argument;

    if (NextArgument(State, 'p', ReadPointer, POINTER_KINDS, &Argument))
    {
        Conversion->Flags = (Conversion->Flags & FLAG_LEFT) | FLAG_ZERO;
        PutNumber(State, Conversion, (UINTN)Argument.Pointer, FALSE, 16);
    }
}

// The firmware's ASCII output keeps one byte of each character.
static BOOLEAN IsOneByte(PRINT_STATE* State, CHAR8 Type, UINT32 Char)
{
    if (Char > 0xFF)
    {
        Misprint(State, "%%%c character 0x%04X beyond one byte", Type,
                 (unsigned)Char);
        return FALSE;
    }
    return TRUE;
}

static VOID PutCharacter(PRINT_STATE* State, CONST CONVERSION* Conversion)
{
    ARGUMENT Argument;
    CHAR8 Char;

    if (NextArgument(State, 'c', ReadInt, KIND(FakeDebugArgInt), &Argument) &&
        IsOneByte(State, 'c', (UINT32)Argument.Number & 0xFFFF))
    {
        Char = (CHAR8)Argument.Number;
        PutField(State, Conversion, &Char, 1);
    }
}

static UINTN StringLimit(CONST CONVERSION* Conversion)
{
    return Conversion->HasPrecision ? Conversion->Precision
                                    : FAKE_PEI_MESSAGE_SIZE;
}

static VOID PutAsciiString(PRINT_STATE* State, CONST CONVERSION* Conversion)
{
    ARGUMENT Argument;
    CONST CHAR8* String;
    UINTN Length = 0;

    if (!NextArgument(State, 'a', ReadPointer,
                      KIND(FakeDebugArgAscii) | KIND(FakeDebugArgPointer),
                      &Argument))
    {
        return;
    }
    String = Argument.Pointer != NULL ? Argument.Pointer : "<null string>";
    while (Length < StringLimit(Conversion) && String[Length] != '\0')
    {
        Length++;
    }
    PutField(State, Conversion, String, Length);
}

static VOID PutUcs2String(PRINT_STATE* State, CONST CONVERSION* Conversion)
{
    ARGUMENT Argument;
    CONST CHAR16* String;
    CHAR8 Narrow[FAKE_PEI_MESSAGE_SIZE];
    UINTN Length = 0;

    if (!NextArgument(State, Conversion->Type, ReadPointer,
                      KIND(FakeDebugArgUcs2) | KIND(FakeDebugArgPointer),
                      &Argument))
    {
        return;
    }
    if (Argument.Pointer == NULL)
    {
        PutField(State, Conversion, "<null string>", 13);
        return;
    }
    String = Argument.Pointer;
    while (Length < StringLimit(Conversion) && Length < sizeof(Narrow) &&
           String[Length] != 0)
    {
        if (!IsOneByte(State, Conversion->Type, String[Length]))
        {
            return;
        }
        Narrow[Length] = (CHAR8)String[Length];
        Length++;
    }
    PutField(State, Conversion, Narrow, Length);
}

static VOID PutGuid(PRINT_STATE* State, CONST CONVERSION* Conversion)
{
    ARGUMENT Argument;
    CONST EFI_GUID* Guid;
    CHAR8 Text[40];

    if (!NextArgument(State, 'g', ReadPointer, POINTER_KINDS, &Argument))
    {
        return;
    }
    Guid = Argument.Pointer;
    if (Guid == NULL)
    {
        PutField(State, Conversion, "<null guid>", 11);
        return;
    }
    snprintf(Text, sizeof(Text),
             "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             (unsigned)Guid->Data1, Guid->Data2, Guid->Data3, Guid->Data4[0],
             Guid->Data4[1], Guid->Data4[2], Guid->Data4[3], Guid->Data4[4],
             Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
    PutField(State, Conversion, Text, strlen(Text));
}

// EFI_TIME as the UEFI specification lays it out: Year (UINT16), then
// Month, Day, Hour and Minute (UINT8 each).
static VOID PutTime(PRINT_STATE* State, CONST CONVERSION* Conversion)
{
    ARGUMENT Argument;
    CONST UINT8* Time;
    CHAR8 Text[24];

    if (!NextArgument(State, 't', ReadPointer, POINTER_KINDS, &Argument))
    {
        return;
    }
    Time = Argument.Pointer;
    if (Time == NULL)
    {
        PutField(State, Conversion, "<null time>", 11);
        return;
    }
    snprintf(Text, sizeof(Text), "%02u/%02u/%04u  %02u:%02u", Time[2], Time[3],
             (unsigned)(Time[0] | Time[1] << 8), Time[4], Time[5]);
    PutField(State, Conversion, Text, strlen(Text));
}

typedef struct
{
    RETURN_STATUS Status;
    CONST CHAR8* Text;
} STATUS_TEXT;

static CONST STATUS_TEXT mStatusTexts[] = {
    {0, "Success"},
    {ENCODE_ERROR(1), "Load Error"},
    {ENCODE_ERROR(2), "Invalid Parameter"},
    {ENCODE_ERROR(3), "Unsupported"},
    {ENCODE_ERROR(4), "Bad Buffer Size"},
    {ENCODE_ERROR(5), "Buffer Too Small"},
    {ENCODE_ERROR(6), "Not Ready"},
    {ENCODE_ERROR(7), "Device Error"},
    {ENCODE_ERROR(8), "Write Protected"},
    {ENCODE_ERROR(9), "Out of Resources"},
    {ENCODE_ERROR(10), "Volume Corrupt"},
    {ENCODE_ERROR(11), "Volume Full"},
    {ENCODE_ERROR(12), "No Media"},
    {ENCODE_ERROR(13), "Media changed"},
    {ENCODE_ERROR(14), "Not Found"},
    {ENCODE_ERROR(15), "Access Denied"},
    {ENCODE_ERROR(16), "No Response"},
    {ENCODE_ERROR(17), "No mapping"},
    {ENCODE_ERROR(18), "Time out"},
    {ENCODE_ERROR(19), "Not started"},
    {ENCODE_ERROR(20), "Already started"},
    {ENCODE_ERROR(21), "Aborted"},
    {ENCODE_ERROR(22), "ICMP Error"},
    {ENCODE_ERROR(23), "TFTP Error"},
    {ENCODE_ERROR(24), "Protocol Error"},
    {ENCODE_WARNING(1), "Warning Unknown Glyph"},
    {ENCODE_WARNING(2), "Warning Delete Failure"},
    {ENCODE_WARNING(3), "Warning Write Failure"},
    {ENCODE_WARNING(4), "Warning Buffer Too Small"},
};

// A status without a text is printed in hexadecimal, all its digits.
static VOID PutStatus(PRINT_STATE* State, CONVERSION* Conversion)
{
    ARGUMENT Argument;
    RETURN_STATUS Status;

    if (!NextArgument(State, 'r', ReadUintn, UINTN_KINDS, &Argument))
    {
        return;
    }
    Status = (RETURN_STATUS)Argument.Number;
    for (UINTN Index = 0;
         Index < sizeof(mStatusTexts) / sizeof(mStatusTexts[0]); Index++)
    {
        if (mStatusTexts[Index].Status == Status)
        {
            PutField(State, Conversion, mStatusTexts[Index].Text,
                     strlen(mStatusTexts[Index].Text));
            return;
        }
    }
    Conversion->Flags = FLAG_ZERO;
    Conversion->Width = sizeof(RETURN_STATUS) * 2;
    Conversion->HasPrecision = FALSE;
    PutNumber(State, Conversion, Status, FALSE, 16);
}

static VOID PutConversion(PRINT_STATE* State, CONVERSION* Conversion)
{
    switch (Conversion->Type)
    {
        case '%':
            PutChar(State, '%');
            break;
        case 'c':
            PutCharacter(State, Conversion);
            break;
        case 'a':
            PutAsciiString(State, Conversion);
            break;
        case 's':
        case 'S':
            PutUcs2String(State, Conversion);
            break;
        case 'd':
        case 'u':
        case 'x':
        case 'X':
            PutInteger(State, Conversion);
            break;
        case 'p':
            PutPointer(State, Conversion);
            break;
        case 'g':
            PutGuid(State, Conversion);
            break;
        case 't':
            PutTime(State, Conversion);
            break;
        case 'r':
            PutStatus(State, Conversion);
            break;
        case '\0':
            Misprint(State, "format ends inside a conversion");
            break;
        default:
            Misprint(State, "unknown conversion %%%c", Conversion->Type);
            break;
    }
}

static VOID FormatMessage(PRINT_STATE* State)
{
    CONST CHAR8* Format = State->Format;
    CONVERSION Conversion;

    while (*Format != '\0')
    {
        if (*Format != '%')
        {
            PutChar(State, *Format++);
            continue;
        }
        Format = ReadConversion(State, Format + 1, &Conversion);
        PutConversion(State, &Conversion);
    }
}

ASSERT_FIRMWARE_CALL(DebugPrint,
                     VOID(FIRMWARE_CALL*)(UINTN, CONST CHAR8*, ...));

VOID EFIAPI(DebugPrint)(IN UINTN ErrorLevel, IN CONST CHAR8* Format, ...)
{
    FAKE_DEBUG_MESSAGE Dropped;
    FAKE_DEBUG_MESSAGE* Message = &Dropped;
    PRINT_STATE State;

    if (gFakePei.MessageCount < FAKE_PEI_MAX_MESSAGES)
    {
        Message = &gFakePei.Messages[gFakePei.MessageCount];
    }
    // Count every message, kept or not, so that a flood shows.
    gFakePei.MessageCount++;
    Message->Level = ErrorLevel;

    memset(&State, 0, sizeof(State));
    State.Format = Format;
    State.Text = Message->Text;
    State.Size = sizeof(Message->Text);
    State.Text[0] = '\0';
    // The first noted kind is the format's own.
    if (mNotedKinds != NULL && mNotedCount > 0)
    {
        State.Kinds = mNotedKinds + 1;
        State.KindCount = mNotedCount - 1;
    }
    mNotedKinds = NULL;
    mNotedCount = 0;

    VA_START(State.Marker, Format);
    FormatMessage(&State);
    VA_END(State.Marker);

    Message->Misprints = State.Misprints;
    if (gFakePei.OnDebugMessage != NULL)
    {
        gFakePei.OnDebugMessage(Message);
    }
}
