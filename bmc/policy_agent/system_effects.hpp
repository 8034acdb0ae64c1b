// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "effects.hpp"

namespace korv::policy
{

/** The daemon's effects: the systemd journal, the system bus (systemd's
 *  manager, the settings and power-control services, the bus daemon) and
 *  the system shell. It holds nothing: each call opens the process's
 *  default bus connection. */
class SystemEffects final : public AgentEffects
{
public:
    void writeEntry(int priority, const char* message,
                    std::span<const dbus::JournalField> fields) override;
    dbus::Result<void> controlUnit(const char* unit, UnitJob job) override;
    dbus::Result<void> subscribeToUnitSignals() override;
    dbus::Result<dbus::Slot>
    listWatchdogUnit(WatchdogConverger& converger) override;
    dbus::Result<dbus::Slot>
    stopWatchdogUnit(WatchdogConverger& converger) override;
    dbus::Result<dbus::Slot>
    startWatchdogUnit(WatchdogConverger& converger,
                      const std::string& command) override;
    QueryResult<int32_t> queryPowerState() override;
    QueryResult<PowerCap> queryPowerCap() override;
    dbus::Result<bool> queryIpmiSupport() override;
    dbus::Result<bool> queryWatchdogEnabled() override;
    QueryResult<WatchdogTimeouts> queryWatchdogTimeouts() override;
    QueryResult<std::string> queryServiceState(const char* path) override;
    [[nodiscard]] std::string settingsServiceOwner() override;
    [[nodiscard]] dbus::SenderIdentity
    identifySender(const dbus::Message& msg) override;
    int runShellCommand(const std::string& command) override;
};

} // namespace korv::policy
