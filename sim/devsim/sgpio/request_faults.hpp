#pragma once

// Faults and transcripts shared by the serial-GPIO and GPIO-I2C models.
//
// Settings, from "<stateDir>/<model>.conf":
//   absent=1            the device node is missing (open fails, ENOENT)
//   fail=read,write,..  these requests fail
//   errno=5             the error they fail with (default EIO)

#include "devsim.hpp"

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

namespace devsim::cpld
{

class RequestFaults
{
public:
    explicit RequestFaults(const Config& config) :
        error_(static_cast<int>(config.number("errno", EIO)))
    {
        std::istringstream names(config.text("fail"));
        std::string name;
        while (std::getline(names, name, ','))
        {
            failing_.insert(name);
        }
    }

    /** 0, or the -errno the named request is to fail with. */
    int resultFor(const std::string& request) const
    {
        return failing_.count(request) != 0 ? -error_ : 0;
    }

    int error() const
    {
        return error_;
    }

private:
    int error_;
    std::set<std::string> failing_;
};

inline bool nodeAbsent(const Config& config)
{
    return config.number("absent", 0) != 0;
}

} // namespace devsim::cpld
