// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small RAII wrappers for the sysfs files and directories the governor
// touches. The governor uses open/read/write rather than stdio so that each
// attribute write is exactly one write call with a known byte count.

#include "file_descriptor.hpp"
#include "number.hpp"

#include <dirent.h>
#include <memory>
#include <sys/types.h>

namespace korv::cooling
{
using common::FileDescriptor;

/** A decimal integer as an attribute file gives it: blanks and a sign may
 *  come first, and what follows the digits (the newline) is not looked
 *  at. */
constexpr common::NumberRules attributeInteger{
    .leadingBlanks = true, .sign = true, .trailingText = true};
} // namespace korv::cooling

struct DirectoryCloser
{
    void operator()(DIR* dir) const;
};

/** An open directory stream, closed when it goes out of scope. */
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

/** Whether path names an existing directory. */
bool directoryExists(const char* path);

/** Opens path read-only and reads at most capacity - 1 bytes into buffer,
 *  stopping at the first newline; the text is always NUL-terminated.
 *  Returns the number of bytes kept, or -1 when the file cannot be opened
 *  or read. */
ssize_t readTextLine(const char* path, char* buffer, size_t capacity);
