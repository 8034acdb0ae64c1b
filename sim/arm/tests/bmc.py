# SPDX-License-Identifier: Apache-2.0
"""What the tests inside the emulated BMC share: commands, units, the
journal, the bus, and requests to QEMU's monitor on the host.

The tests run as a systemd unit on the emulated BMC; their output goes to
the serial console, where the host (sim/arm/run_bmc.py) reads it. A line
"KORV-QMP <json>" asks the host to send <json> to QEMU's monitor (QMP);
the test then waits for the effect it expects, on the BMC's side.
"""

import json
import os
import subprocess
import sys
import time

DAEMONS = ("policy_agent", "fault_led_monitor", "cooling_governor")
SETTINGS = "xyz.openbmc_project.Settings"
SENSORS = "net.korv.Standin.SignalSource.root"
WAIT = 30.0


def run(argv, check=False, **kwargs):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, check=False, **kwargs)
    if check and r.returncode != 0:
        raise AssertionError("{} failed ({}): {}".format(
            " ".join(argv), r.returncode, r.stderr.strip()))
    return r


def say(line):
    """A line on the console, for the host and the log."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def note(text):
    """A line the host prints among the test results."""
    say("KORV-NOTE " + text)


def qmp(execute, **arguments):
    say("KORV-QMP " + json.dumps({"execute": execute,
                                  "arguments": arguments}))


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def systemctl(*args):
    return run(["systemctl"] + list(args))


def prop(unit, name):
    if "." not in unit:
        unit += ".service"
    return systemctl("show", "-p", name, "--value", unit).stdout.strip()


def is_active(unit):
    if "." not in unit:
        unit += ".service"
    return systemctl("is-active", unit).stdout.strip() == "active"


def main_pid(daemon):
    return int(prop(daemon, "MainPID") or 0)


def journal(unit):
    if "." not in unit:
        unit += ".service"
    out = run(["journalctl", "-u", unit, "-o", "json", "--no-pager"]).stdout
    return [json.loads(line) for line in out.splitlines() if line]


def wait_message(unit, message, timeout=WAIT):
    return wait_until(lambda: [e for e in journal(unit)
                               if e.get("MESSAGE") == message],
                      "{} to log {!r}".format(unit, message), timeout)


def busctl(*args):
    return run(["busctl"] + list(args), check=True).stdout


def set_setting(path, iface, name, signature, value):
    if isinstance(value, bool):
        value = "true" if value else "false"
    busctl("set-property", SETTINGS, path, iface, name, signature,
           str(value))


def emit(path, iface, name, signature, value):
    """PropertiesChanged with one entry, from the sensor services'
    connection (a root sender that stays connected)."""
    if isinstance(value, bool):
        value = "true" if value else "false"
    busctl("call", SENSORS, "/", "net.korv.Standin.SignalSource", "Emit",
           "ssa{sv}", path, iface, "1", name, signature, str(value))


def probe_unit(daemon, name, source, extra=""):
    """A unit made of the daemon's installed unit file with its command
    replaced by the Python program source (run once), plus the extra
    [Service] lines; it runs under exactly the daemon's confinement.
    Returns the program's exit status."""
    os.makedirs("/run/korv-arm", exist_ok=True)
    script = "/run/korv-arm/probe-{}.py".format(name)
    with open(script, "w") as f:
        f.write(source)
    command = "/usr/bin/python3 " + script
    text = open("/lib/systemd/system/{}.service".format(daemon)).read()
    lines = []
    for line in text.splitlines():
        if line.startswith("ExecStart="):
            line = "ExecStart=" + command
        elif line.startswith(("Restart=", "RestartSec=")):
            continue
        elif line.startswith("Type="):
            line = "Type=oneshot"
        elif line == "[Install]" and extra:
            # At the end of [Service], so that an empty setting resets
            # the unit's own.
            lines += [extra, ""]
        lines.append(line)
    unit = "korv-probe-{}.service".format(name)
    with open("/run/systemd/system/" + unit, "w") as f:
        f.write("\n".join(lines) + "\n")
    systemctl("daemon-reload")
    systemctl("start", unit)
    status = int(prop(unit, "ExecMainStatus") or -1)
    systemctl("reset-failed", unit)
    return status
