// SPDX-License-Identifier: Apache-2.0
#include "vr_table.hpp"

#include <array>

namespace
{

// PMBus PAGE command: selects the register page of a paged regulator.
constexpr uint8_t page = 0x00;
// Register that holds the access value while the trims are written.
constexpr uint8_t access = 0x27;
// The values written to the PAGE register: page 0x3F holds the access register, and page 0x2F
// holds the trimmed registers.
constexpr uint8_t accessPage = 0x3F;
constexpr uint8_t trimPage = 0x2F;

// A mask equal to the access width makes the step a plain write with no read first.
constexpr uint16_t wholeByte = 0x00FF;
constexpr uint16_t wholeWord = 0xFFFF;
constexpr uint8_t byteAccess = 0;
constexpr uint8_t wordAccess = 1;

// The steps go to page 0x3F, write the access value, switch to the trim page and read-modify-write
// the trims. They then return to page 0x3F and clear the access value, because the access register
// is only reached on that page.
constexpr vr_step pxe1610c[] = {
    {"pxe1610c", 0x38, page, accessPage, wholeByte, byteAccess},
    {"pxe1610c", 0x38, access, vrAccessValue, wholeWord, wordAccess},
    {"pxe1610c", 0x38, page, trimPage, wholeByte, byteAccess},
    {"pxe1610c", 0x38, 0x13, 0x0002, 0x00FF, wordAccess},
    {"pxe1610c", 0x38, 0x39, 0x009B, 0x03FF, wordAccess},
    {"pxe1610c", 0x38, page, accessPage, wholeByte, byteAccess},
    {"pxe1610c", 0x38, access, 0x0000, wholeWord, wordAccess},
    {},
};

// This list has the same pattern as pxe1610c, with four trimmed registers instead of two.
constexpr vr_step pxe1110c[] = {
    {"pxe1110c", 0x56, page, accessPage, wholeByte, byteAccess},
    {"pxe1110c", 0x56, access, vrAccessValue, wholeWord, wordAccess},
    {"pxe1110c", 0x56, page, trimPage, wholeByte, byteAccess},
    {"pxe1110c", 0x56, 0x11, 0x00F8, 0x00FF, wordAccess},
    {"pxe1110c", 0x56, 0x35, 0x009E, 0x03FF, wordAccess},
    {"pxe1110c", 0x56, 0x12, 0x00FD, 0x00FF, wordAccess},
    {"pxe1110c", 0x56, 0x37, 0x009B, 0x03FF, wordAccess},
    {"pxe1110c", 0x56, page, accessPage, wholeByte, byteAccess},
    {"pxe1110c", 0x56, access, 0x0000, wholeWord, wordAccess},
    {},
};

// No paging is used here. Register 0x39 is written whole, then 0x38 has its low four bits cleared
// by read-modify-write (0xA7 becomes 0xA0).
constexpr vr_step ir38163[] = {
    {"ir38163", 0x10, 0x39, 0x00, wholeByte, byteAccess},
    {"ir38163", 0x10, 0x38, 0x00, 0x0F, byteAccess},
    {},
};

constexpr std::array<const vr_step*, 3> devices = {pxe1610c, pxe1110c, ir38163};

} // namespace

// The span views a namespace-scope array, so it stays valid for the whole program.
std::span<const vr_step* const> vrTable()
{
    return devices;
}
