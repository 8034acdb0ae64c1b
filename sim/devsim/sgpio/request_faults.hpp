// SPDX-License-Identifier: Apache-2.0
#pragma once

// Faults and transcripts shared by the serial-GPIO and GPIO-I2C models.
//
// Settings, from "<stateDir>/<model>.conf":
//   absent=1            the device node is missing (open fails, ENOENT)
//   fail=read,write,..  these requests fail
//   errno=5             the error they fail with (default EIO)

#include "devsim.hpp"

#include <cerrno>
#include <memory>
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

/** A driver with one device node, which is missing when the model's
 *  settings say absent=1. Registers itself when constructed. */
template <typename DeviceT>
class OneNodeModel : public Model
{
public:
    OneNodeModel(const char* nodePath, const char* modelName) :
        nodePath_(nodePath), modelName_(modelName)
    {
        registerModel(this);
    }

    bool handles(const std::string& path) const override
    {
        return path == nodePath_;
    }

    std::unique_ptr<Device> open(const std::string&, int, int& error) override
    {
        if (nodeAbsent(Config(modelName_)))
        {
            error = ENOENT;
            return nullptr;
        }
        return std::make_unique<DeviceT>();
    }

private:
    const char* nodePath_;
    const char* modelName_;
};

} // namespace devsim::cpld
