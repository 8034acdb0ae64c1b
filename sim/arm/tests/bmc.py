# SPDX-License-Identifier: Apache-2.0
"""What the tests inside the emulated BMC add to the virtual BMCs' shared
library (bmclib, bmcnames, sandboxes, copied beside them into the image):
the BMC they run on, the console they report on, QEMU's monitor through
the host, and tests that span a reset of the BMC.

The tests run as a systemd unit on the emulated BMC; their output goes to
the serial console, where the host (sim/arm/run_bmc.py) reads it. A line
"KORV-QMP <json>" asks the host to send <json> to QEMU's monitor (QMP);
the host sends the reply back, with the request's id, as a line on the
BMC's UART1 (ttyS0), so a test reads the board's devices as QEMU has them
(a GPIO line's level, a sensor's reading), not only as the BMC sees them.

A test that spans a reset records its phase on the read-write partition
(/var/lib, which survives), announces the reset to the host and resets
the BMC; the test unit, started again by the next boot, runs the tests
not yet done, that test first with its phase (see run_tests.py).

Run as a program, it asks the host one request and prints the reply's
return value (for the scene, a shell script):
    python3 bmc.py qmp <command> [<arguments as JSON>]
    python3 bmc.py qom-path <device>    (temp_pci, temp_dimm, gpio)
"""

import json
import os
import select
import sys
import termios
import time
import tty

import bmclib

# The BMC the tests run on.
BMC = bmclib.LocalBmc()

# Where the host's replies come in.
REPLY_TTY = "/dev/ttyS0"
# What QEMU calls the board's devices: the SoC's GPIO controller, the
# DIMM sensor it adds (run_bmc.py); temp_pci, the evaluation board's own
# TMP105, has no name and is looked up (qom_path).
GPIO = "/machine/soc/gpio"
NAMED = {"gpio": GPIO, "temp_dimm": "/machine/peripheral/temp_dimm"}
# The fault LED's line (GPIOR4 in the board's tree), as QEMU's GPIO model
# names its property.
FAULT_LED_PIN = "gpioR4"

# The tests' state across resets, on the read-write partition.
STATE_DIR = "/var/lib/korv-arm-tests"
STATE = STATE_DIR + "/state.json"
# How long a reset may take to come once announced: a watchdog's reboot
# timeout and systemd's stopping of every unit fit in it.
RESET_WAIT = 300.0


def run_checked(argv, **kwargs):
    """BMC.run for a step the test cannot go on without: a command that
    fails fails the test, with its error output."""
    r = BMC.run(argv, **kwargs)
    if r.returncode != 0:
        raise AssertionError("{} failed ({}): {}".format(
            " ".join(argv), r.returncode, r.stderr.strip()))
    return r


def say(line, out=None):
    """A line on the console, for the host and the log."""
    out = out or sys.stdout
    out.write(line + "\n")
    out.flush()


def note(text):
    """A line the host prints among the test results."""
    say("KORV-NOTE " + text)


class QmpError(Exception):
    pass


class ReplyChannel:
    """UART1, opened once (raw, without echo) so that no reply comes while
    it is closed; replies are told apart by their ids, so a line left from
    an earlier request or boot is passed over."""

    def __init__(self):
        self.fd = os.open(REPLY_TTY, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd, termios.TCSANOW)
        self.buffer = b""
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.prefix = "{}-{}-".format(f.read().strip()[:8], os.getpid())
        self.count = 0

    def new_id(self):
        self.count += 1
        return self.prefix + str(self.count)

    def wait(self, request_id, timeout):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                try:
                    reply = json.loads(line.decode("utf-8", "replace"))
                except ValueError:
                    continue  # a line cut short when the port opened
                if isinstance(reply, dict) and reply.get("id") == request_id:
                    return reply
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply from the host to " + request_id)
            if select.select([self.fd], [], [], left)[0]:
                self.buffer += os.read(self.fd, 4096)


_channel = None
# Where requests go: the console, through the unit's standard output, or
# straight to /dev/console when run as a program (whose output is the
# reply, and whose caller may send its other output elsewhere).
_requests = None


def qmp(execute, tries=3, **arguments):
    """Sends a request to QEMU's monitor through the host and returns the
    reply's value; raises QmpError with QEMU's error. A request is sent
    again when no reply comes (a kernel message written into its line on
    the console spoils it), under a new id."""
    global _channel
    if _channel is None:
        _channel = ReplyChannel()
    for left in range(tries - 1, -1, -1):
        request_id = _channel.new_id()
        say("KORV-QMP " + json.dumps({"execute": execute,
                                      "arguments": arguments,
                                      "id": request_id}), _requests)
        try:
            reply = _channel.wait(request_id, 10.0)
            break
        except TimeoutError:
            if not left:
                raise
    if "error" in reply:
        raise QmpError("{} {}: {}".format(execute, arguments,
                                          reply["error"].get("desc")))
    return reply["return"]


def qom_path(device):
    """QEMU's path of one of the board's devices."""
    if device in NAMED:
        return NAMED[device]
    if device != "temp_pci":
        raise KeyError(device)
    # The evaluation board's TMP105 (bus 7, 0x4d) is made by the machine
    # itself, without a name: the one TMP105 among its unnamed devices.
    found = [entry["name"] for entry in qmp(
        "qom-list", path="/machine/unattached")
        if entry["type"] == "child<tmp105>"]
    for name in found:
        path = "/machine/unattached/" + name
        if qmp("qom-get", path=path, property="address") == 0x4d:
            return path
    raise AssertionError("no TMP105 at 0x4d among the machine's devices "
                         "({})".format(found))


def set_temperature(device, millidegrees):
    qmp("qom-set", path=qom_path(device), property="temperature",
        value=millidegrees)


def fault_led_line():
    """The fault LED's GPIO line as QEMU's GPIO controller drives it."""
    return qmp("qom-get", path=GPIO, property=FAULT_LED_PIN)


def resets():
    """The BMC's resets the host has seen in this run: [{"expected": what
    was announced, "seconds": from the announcement to the reset, "qemu":
    "watchdog" when QEMU's watchdog model reset the SoC (a reboot too
    goes through it), else QEMU's reason}]."""
    return qmp("korv-resets")


# -- tests across resets ----------------------------------------------------


def load_state():
    """{"done": [test ids reported], "resume": {"test", "phase"} or None}"""
    try:
        with open(STATE) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"done": [], "resume": None}


def save_state(state):
    """Writes the state whole and on the disk before it returns: a reset
    may follow at once."""
    os.makedirs(STATE_DIR, exist_ok=True)
    part = STATE + ".part"
    with open(part, "w") as f:
        json.dump(state, f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(part, STATE)
    fd = os.open(STATE_DIR, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def phase(test):
    """The phase the test recorded before the BMC's last reset, or None
    on its first run; read once."""
    state = load_state()
    resume = state.get("resume")
    if not resume or resume["test"] != test.id():
        return None
    state["resume"] = None
    save_state(state)
    return resume["phase"]


def reset_across(test, next_phase, why, action):
    """Records next_phase for the test, announces the reset (why:
    "reboot", "watchdog") and calls action, which resets the BMC; the
    test then ends with the boot and runs again from next_phase. Fails if
    no reset comes."""
    state = load_state()
    state["resume"] = {"test": test.id(), "phase": next_phase}
    save_state(state)
    os.sync()  # what the test set up, too
    say("KORV-RESET-EXPECTED " + why)
    action()
    bmclib.wait_until(lambda: False, "the BMC's reset ({})".format(why),
                      timeout=RESET_WAIT, interval=1.0)


def reboot(test, next_phase):
    """reset_across by systemd's reboot."""
    reset_across(test, next_phase, "reboot",
                 lambda: run_checked(["systemctl", "--no-block", "reboot"]))


def main(argv):
    global _requests
    _requests = open("/dev/console", "w")
    if len(argv) >= 2 and argv[0] == "qmp":
        arguments = json.loads(argv[2]) if len(argv) > 2 else {}
        print(json.dumps(qmp(argv[1], **arguments)))
    elif len(argv) == 2 and argv[0] == "qom-path":
        print(qom_path(argv[1]))
    else:
        sys.stderr.write(__doc__.split("Run as a program")[1])
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
