// SPDX-License-Identifier: Apache-2.0
// regulator_tool: applies the board's built-in voltage-regulator settings
// over SMBus. Takes no options; silent on success; on the first failing
// call it reports through err() and exits with that call's error number.

#include "file_descriptor.hpp"
#include "i2c_bus.hpp"
#include "vr_apply.hpp"
#include "vr_table.hpp"

#include <cerrno>
#include <err.h>
#include <fcntl.h>
#include <utility>

namespace
{

constexpr const char* busDevice = "/dev/i2c-4";

/** Runs the table on the bus device; the device is closed on return. */
VrFailure run()
{
    korv::common::FileDescriptor device(::open(busDevice, O_RDWR));
    if (!device.valid())
    {
        return openFailure(errno, busDevice);
    }
    I2cDevBus bus(std::move(device));
    return applySettings(bus, vrTable());
}

} // namespace

int main()
{
    VrFailure failure = run();
    if (failure.error != 0)
    {
        errno = failure.error;
        err(failure.error, "%s", failure.message);
    }
    return 0;
}
