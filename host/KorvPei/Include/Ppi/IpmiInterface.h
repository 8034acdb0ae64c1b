/** @file
  The platform firmware's IPMI interface PPI, as far as KorvPei relies on
  it: its GUID and its first member, which sends one request to the BMC.
  The rest of the interface belongs to the platform and is not declared.

  SPDX-License-Identifier: Apache-2.0
**/

#ifndef IPMI_INTERFACE_PPI_H_
#define IPMI_INTERFACE_PPI_H_

#define IPMI_INTERFACE_PPI_GUID                                                \
    {                                                                          \
        0xd7c7d1fe, 0x2548, 0x46e0,                                            \
        {                                                                      \
            0x96, 0xf9, 0x82, 0xb1, 0xe4, 0x1a, 0xfd, 0x4d                     \
        }                                                                      \
    }

typedef struct _IPMI_INTERFACE_PPI IPMI_INTERFACE_PPI;

/**
  The request header, passed by value in the low half of a 32-bit argument:
  byte 0 holds the LUN in bits 1..0 and the network function in bits 7..2,
  byte 1 the command; the upper two bytes are zero.
**/
typedef UINT32 IPMI_REQUEST_HEADER;

#define IPMI_BUILD_REQUEST_HEADER(NetFn, Lun, Command)                         \
    ((IPMI_REQUEST_HEADER)((((UINT32)(NetFn)&0x3F) << 2) |                     \
                           ((UINT32)(Lun)&0x03) |                              \
                           (((UINT32)(Command)&0xFF) << 8)))

/**
  Sends one IPMI request to the BMC and waits for its completion.

  @param[in]      This              The PPI itself.
  @param[in]      RequestHeader     Network function, LUN and command.
  @param[in]      RequestData       The request data bytes.
  @param[in]      RequestDataSize   Number of bytes at RequestData.
  @param[out]     ResponseData      Room for response data.
  @param[in, out] ResponseDataSize  In: room at ResponseData; out: bytes
                                    received.
  @param[out]     StatusCode        Optional completion-code buffer.

  @return A status with the high bit set when the command failed.
**/
typedef EFI_STATUS(EFIAPI* IPMI_INTERFACE_EXECUTE_COMMAND)(
    IN IPMI_INTERFACE_PPI* This, IN IPMI_REQUEST_HEADER RequestHeader,
    IN UINT8* RequestData, IN UINT8 RequestDataSize, OUT UINT8* ResponseData,
    IN OUT UINT8* ResponseDataSize, OUT UINT8* StatusCode OPTIONAL);

struct _IPMI_INTERFACE_PPI
{
    IPMI_INTERFACE_EXECUTE_COMMAND ExecuteCommand;
    // Further members belong to the platform; this module never uses them.
};

extern EFI_GUID gIpmiInterfacePpiGuid;

#endif
