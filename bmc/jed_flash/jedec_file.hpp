// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JEDEC file, read once into memory. The check and the flows then
// read that one copy through a memory stream, so what is programmed or
// verified is exactly what was checked, whatever happens to the file (or
// the pipe) meanwhile.

#include <cstddef>
#include <cstdio>

/** The most bytes a JEDEC file may hold: the supported device's files are
 *  about half a megabyte. */
constexpr size_t jedMaxFileBytes = size_t{8} << 20;

/** The bytes of a file, on the C heap. */
class JedecText
{
public:
    JedecText() = default;
    JedecText(const JedecText&) = delete;
    JedecText& operator=(const JedecText&) = delete;
    ~JedecText();

    const char* data() const
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }

    /** Appends bytes read from descriptor fd, up to limit bytes in all:
     *  the bytes read, 0 at its end (or at the limit), -1 on a read error
     *  or without memory (errno says which). */
    long readFrom(int fd, size_t limit);

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

/** Reads the file at path into text: a regular file or a pipe of at most
 *  jedMaxFileBytes bytes. Directories, devices and anything longer are
 *  refused before all of it is read. Returns false after printing why on
 *  standard error. */
bool jed_load_file(const char* path, JedecText& text);

/** A read-only stream over text (which must outlive it); nullptr when it
 *  cannot be made. */
FILE* jed_open_text(const JedecText& text);
