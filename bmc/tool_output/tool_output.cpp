// SPDX-License-Identifier: Apache-2.0
#include "tool_output.hpp"

#include <cerrno>
#include <cstring>

namespace korv::tool_output
{

bool closeOutput(FILE* out, FILE* err)
{
    // A write that failed earlier leaves the stream's error mark; a failed
    // flush or close now gives the reason in errno.
    errno = 0;
    bool lost = std::fflush(out) != 0;
    int error = errno;
    lost = std::ferror(out) != 0 || lost;
    errno = 0;
    if (std::fclose(out) != 0 && !lost)
    {
        lost = true;
        error = errno;
    }
    if (!lost)
    {
        return true;
    }
    if (error != 0)
    {
        std::fprintf(err, "Unable to write the results: %s\n",
                     std::strerror(error));
    }
    else
    {
        std::fprintf(err, "Unable to write the results\n");
    }
    return false;
}

} // namespace korv::tool_output
