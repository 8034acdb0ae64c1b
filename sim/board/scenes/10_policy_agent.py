"""policy_agent reacting to BMC property changes."""

import time

import show
import vbmc

TITLE = "policy_agent: subscriptions and journal"

SIGNALS = [
    ("SSH service settings change",
     "/xyz/openbmc_project/control/service/ssh",
     "xyz.openbmc_project.Control.Service.Attributes",
     [("State", "s", "xyz.openbmc_project.Control.Service.Attributes."
       "State.Enabled")]),
    ("BMC watchdog timeouts change",
     "/xyz/openbmc_project/control/state/watchdog/bmc",
     "xyz.openbmc_project.State.BmcWatchdog",
     [("RefreshTimeout", "t", 30), ("RebootTimeout", "t", 60)]),
    ("Total power reading",
     "/xyz/openbmc_project/sensors/power/total_power",
     "xyz.openbmc_project.Sensor.Value", [("Value", "x", 350000000)]),
    ("A sensor nobody subscribed to",
     "/xyz/openbmc_project/sensors/power/psu0",
     "xyz.openbmc_project.Sensor.Value", [("Value", "x", 1)]),
    ("A body of the wrong shape (a{ss})", None, None, None),
]


def run(board):
    agent = board.spawn([vbmc.built("bmc/policy_agent/policy_agent")])
    time.sleep(0.5)
    show.step("policy_agent started (pid {})".format(agent.pid))
    for title, path, iface, props in SIGNALS:
        show.step("signal: " + title)
        if path is None:
            board.emit("/xyz/openbmc_project/control/service/ssh",
                       "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", "sa{ss}as",
                       "xyz.openbmc_project.Control.Service.Attributes", 1,
                       "State", "on", 0)
        else:
            board.emit_properties_changed(path, iface, props)
        time.sleep(0.3)
    show.step("the agent's journal entries, in order:")
    show.journal(board.journal("_PID={}".format(agent.pid)),
                 extra_fields=("CAP", "TOTALPWR"))
    show.step("the bus goes away")
    board.stop_bus()
    status = agent.wait(timeout=5)
    show.journal(board.journal("_PID={}".format(agent.pid), "PRIORITY=3")[-1:])
    show.step("policy_agent ended with status {}".format(status))
