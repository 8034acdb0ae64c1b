/** @file
  ERROR_REPORT_PPI: forwards error and status data from PEI modules to the
  BMC. Each service sends one OEM IPMI command and returns EFI_SUCCESS, or
  EFI_UNSUPPORTED when the IPMI interface is missing or the command fails.

  The structure is an ABI shared with the calling modules: four EFIAPI
  function pointers in this order, none taking a This pointer or the PEI
  services table.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef ERROR_REPORT_PPI_H_
#define ERROR_REPORT_PPI_H_

#define ERROR_REPORT_PPI_GUID                                                  \
    {                                                                          \
        0xa1a42278, 0x17d7, 0x4842,                                            \
        {                                                                      \
            0xa6, 0x09, 0xda, 0x90, 0x6c, 0x1f, 0x5c, 0x90                     \
        }                                                                      \
    }

/// Size of the text field ReportText sends; callers pass at least this much.
#define ERROR_REPORT_TEXT_SIZE 176

typedef struct _ERROR_REPORT_PPI ERROR_REPORT_PPI;

/**
  Sends three bytes followed by the ERROR_REPORT_TEXT_SIZE bytes at Text,
  copied as they stand (not as a string).

  @retval EFI_SUCCESS      The BMC accepted the command.
  @retval EFI_UNSUPPORTED  No IPMI interface, or the command failed.
**/
typedef EFI_STATUS(EFIAPI* ERROR_REPORT_TEXT)(IN UINT8 Byte0, IN UINT8 Byte1,
                                              IN UINT8 Byte2, IN CHAR8* Text);

/**
  Clears the BMC's error flag.

  @retval EFI_SUCCESS      The BMC accepted the command.
  @retval EFI_UNSUPPORTED  No IPMI interface, or the command failed.
**/
typedef EFI_STATUS(EFIAPI* ERROR_REPORT_FLAG_CLEAR)(VOID);

/**
  Sets the BMC's error flag.

  @retval EFI_SUCCESS      The BMC accepted the command.
  @retval EFI_UNSUPPORTED  No IPMI interface, or the command failed.
**/
typedef EFI_STATUS(EFIAPI* ERROR_REPORT_FLAG_SET)(VOID);

/**
  Sends one value byte.

  @retval EFI_SUCCESS      The BMC accepted the command.
  @retval EFI_UNSUPPORTED  No IPMI interface, or the command failed.
**/
typedef EFI_STATUS(EFIAPI* ERROR_REPORT_VALUE)(IN UINT8 Value);

struct _ERROR_REPORT_PPI
{
    ERROR_REPORT_TEXT ReportText;
    ERROR_REPORT_FLAG_CLEAR ReportFlagClear;
    ERROR_REPORT_FLAG_SET ReportFlagSet;
    ERROR_REPORT_VALUE ReportValue;
};

extern EFI_GUID gErrorReportPpiGuid;

#endif
