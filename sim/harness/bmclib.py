# SPDX-License-Identifier: Apache-2.0
"""What every virtual BMC offers its tests, in one interface: run a
command on the BMC, read the journal (of a unit), emit a signal, set a
setting, and probe a daemon's unit from the inside.

Three boards implement it:
  vbmc.VirtualBmc     the namespace board: a private bus and journal,
                      the daemons started by the tests
  booted.BootedBmc    systemd as PID 1 in a container
  LocalBmc            the emulated AST2500, whose tests run on the BMC
Each differs only in how a command reaches the BMC (command()); the rest
is built on run().

Standard library only: it is copied into the emulated BMC's image with
the tests.
"""

import collections
import json
import subprocess
import time

import bmcnames

# A bound for everything systemd or a daemon does in reply to one step,
# generous for a loaded machine or an emulated BMC.
WAIT = 30.0

UNIT_DIR = "/lib/systemd/system"
# Probe units and their programs live under /run: gone with the boot.
PROBE_UNIT_DIR = "/run/systemd/system"
PROBE_DIR = "/run/korv-probes"
# A unit that is loaded, never started, for what systemd shows of
# settings (see SystemdBmc.expected_sandbox).
REFERENCE_UNIT = "korv-sandbox-reference.service"
# Settings that are sets, shown in an order systemd does not keep (a hash
# table's): compared as sorted words.
UNORDERED = {"IPAddressDeny", "IPAddressAllow", "RestrictAddressFamilies",
             "CapabilityBoundingSet", "AmbientCapabilities",
             "SystemCallFilter"}


def sorted_sets(settings):
    """settings with each of UNORDERED's values in sorted words."""
    return {k: " ".join(sorted(v.split())) if k in UNORDERED and
            isinstance(v, str) else v for k, v in settings.items()}

Probe = collections.namedtuple("Probe", "status output")


def wait_until(predicate, what, timeout=WAIT, interval=0.1):
    """Calls predicate until it returns a true value, and returns that
    value; raises TimeoutError naming what was awaited otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after {:.0f} s waiting for {}"
                               .format(timeout, what))
        time.sleep(interval)


def bus_value(value):
    """A value as busctl takes it on its command line."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def messages(entries):
    return [e.get("MESSAGE") for e in entries]


def as_user(uid, argv):
    """argv run as the user uid (and its group of the same number), with
    no supplementary groups."""
    return ["setpriv", "--reuid={}".format(uid), "--regid={}".format(uid),
            "--clear-groups"] + list(argv)


def probe_unit_text(unit_text, argv, extra=""):
    """A copy of a unit whose command is argv, run once and waited for:
    the same sandbox, the same user, nothing else changed but extra,
    lines put at the end of [Service] (where an empty setting resets the
    unit's own)."""
    lines = []
    for line in unit_text.splitlines():
        if line.startswith("ExecStart="):
            line = "ExecStart=" + " ".join(argv)
        elif line.startswith(("Restart=", "RestartSec=")):
            continue
        elif line.startswith("Type="):
            line = "Type=oneshot"
        elif line.strip() == "[Install]":
            break
        lines.append(line)
    if extra:
        lines.append(extra.rstrip("\n"))
    return "\n".join(lines) + "\n"


class Bmc:
    """A virtual BMC's bus, journal and commands."""

    # The bus name of a connection that stays on the bus and emits the
    # signals the tests ask for, where the board runs one.
    signal_source = None

    def command(self, argv):
        """argv as run on this BMC."""
        return list(argv)

    def run(self, argv, **kwargs):
        """Runs a command on the BMC; returns the CompletedProcess with
        text output (standard output and error captured by default)."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(argv), text=True, check=False,
                              **kwargs)

    def read_file(self, path):
        r = self.run(["cat", path])
        if r.returncode != 0:
            raise OSError("cannot read {}: {}".format(path, r.stderr.strip()))
        return r.stdout

    def write_file(self, path, text, mode="644"):
        r = self.run(["sh", "-c", 'umask 022 && mkdir -p "$(dirname "$1")" '
                      '&& cat > "$1" && chmod "$2" "$1"', "sh", path, mode],
                     input=text)
        if r.returncode != 0:
            raise OSError("cannot write {}: {}".format(path,
                                                       r.stderr.strip()))

    # -- journal --------------------------------------------------------

    def journal(self, *matches):
        """Entries of the BMC's journal as dicts, oldest first; matches are
        journalctl's, such as "_PID=42" or "-u", "policy_agent.service"."""
        r = self.run(["journalctl", "-o", "json", "--no-pager", "--all"] +
                     list(matches), stderr=subprocess.DEVNULL)
        return [json.loads(line) for line in r.stdout.splitlines()
                if line.strip()]

    def wait_journal(self, predicate, *matches, timeout=WAIT):
        """Polls the journal until predicate(entries) is true; returns the
        entries. Raises TimeoutError with the messages seen otherwise."""
        seen = []

        def check():
            seen[:] = self.journal(*matches)
            return predicate(seen)
        try:
            wait_until(check, "a journal condition", timeout, 0.05)
        except TimeoutError:
            raise TimeoutError("journal condition not met; entries: " +
                               json.dumps(messages(seen))) from None
        return seen

    # -- the bus --------------------------------------------------------

    def busctl(self, *args, check=True, uid=None):
        """Runs busctl on the BMC's system bus, as root or as the user uid;
        returns its standard output."""
        argv = ["busctl", "--system", "--no-pager"] + list(args)
        if uid is not None:
            argv = as_user(uid, argv)
        r = self.run(argv)
        if check and r.returncode != 0:
            raise RuntimeError("busctl {} failed: {}".format(
                " ".join(args), r.stderr.strip()))
        return r.stdout

    def get_property(self, service, path, interface, prop, uid=None):
        """A property's value (busctl's JSON form), as root or as uid."""
        out = self.busctl("--json=short", "get-property", service, path,
                          interface, prop, uid=uid)
        return json.loads(out)["data"]

    def set_setting(self, path, interface, prop, signature, value):
        """Properties.Set on the settings service, as an administrator's
        change is made."""
        self.busctl("set-property", bmcnames.SETTINGS_NAME, path, interface,
                    prop, signature, bus_value(value))

    def emit(self, path, interface, member, signature="", *args, uid=None):
        """Emits a signal from a connection of its own (busctl emit), as
        root or as the user uid."""
        argv = ["emit", path, interface, member]
        if signature:
            argv += [signature] + [str(a) for a in args]
        self.busctl(*argv, uid=uid)

    def emit_from(self, name, interface, path, changed_interface, changed):
        """Asks the stand-in owning name to emit PropertiesChanged; changed
        is a list of (name, type, value)."""
        # "--" lets negative values through busctl's option parsing.
        args = ["--", "call", name, "/", interface, "Emit", "ssa{sv}", path,
                changed_interface, str(len(changed))]
        for prop, sig, value in changed:
            args += [prop, sig, bus_value(value)]
        self.busctl(*args)

    def emit_properties_changed(self, path, interface, changed,
                                invalidated=(), uid=None):
        """Emits PropertiesChanged with the given changes, a list of (name,
        type, value) in the order they are sent (a name may repeat).

        It comes from the board's signal source where it has one (a root
        connection that stays on the bus); a signal with invalidated names
        or from another user, or on a board without one, comes from busctl
        emit."""
        if self.signal_source and not invalidated and uid is None:
            self.emit_from(self.signal_source, bmcnames.SIGNAL_SOURCE_IFACE,
                           path, interface, changed)
            return
        args = [interface, len(changed)]
        for name, sig, value in changed:
            args += [name, sig, bus_value(value)]
        args += [len(invalidated)] + list(invalidated)
        self.emit(path, "org.freedesktop.DBus.Properties",
                  "PropertiesChanged", "sa{sv}as", *args, uid=uid)


class SystemdBmc(Bmc):
    """A BMC whose services systemd runs from their units."""

    def systemctl(self, *args):
        return self.run(["systemctl", "--no-pager"] + list(args))

    def unit_property(self, unit, prop):
        return self.systemctl("show", "--value", "-p", prop,
                              bmcnames.unit_name(unit)).stdout.strip()

    def is_active(self, unit):
        return self.systemctl("is-active", bmcnames.unit_name(unit)) \
            .stdout.strip() == "active"

    def main_pid(self, unit):
        return int(self.unit_property(unit, "MainPID") or 0)

    def unit_journal(self, unit, *matches):
        """What journalctl -u shows of the unit, oldest first, without
        systemd's own entries about it."""
        return [e for e in self.journal("-u", bmcnames.unit_name(unit),
                                        *matches)
                if e.get("_PID") != "1"]

    def wait_message(self, unit, message, pid=None, timeout=WAIT):
        """The unit's entries once one with MESSAGE message is among them;
        given pid, the entries of that process of the unit once it has
        written message.

        A process's entries are found by its PID, which the journal takes
        from the message's credentials, not by its unit: the journal looks
        the unit up in the process's /proc folder when it gets to the
        entry, and an entry written just before the process ends, such as
        a daemon's last words, may find it gone, and carry no unit."""
        def found():
            entries = self.unit_journal(unit) if pid is None else \
                self.journal("_PID={}".format(pid))
            if any(e.get("MESSAGE") == message for e in entries):
                return entries
            return None
        return wait_until(found, "{} to log {!r}".format(unit, message),
                          timeout)

    def effective_sandbox(self, unit, properties):
        """The unit's settings of those names as systemd applies them (sets
        in sorted words)."""
        shown = self.systemctl("show", *["-p" + p for p in properties],
                               bmcnames.unit_name(unit)).stdout
        return sorted_sets(dict(line.split("=", 1)
                                for line in shown.splitlines() if "=" in line))

    def expected_sandbox(self, table):
        """A sandbox table (see sandboxes) as systemctl shows it: each value
        given as a tuple of a unit's lines of its setting is replaced by
        what systemd shows for a unit of those lines."""
        given = {k: v for k, v in table.items() if isinstance(v, tuple)}
        if not given:
            return sorted_sets(table)
        path = PROBE_UNIT_DIR + "/" + REFERENCE_UNIT
        self.write_file(path, "[Service]\nExecStart=/bin/true\n" + "".join(
            "{}={}\n".format(k, line) for k, lines in given.items()
            for line in lines))
        try:
            self.systemctl("daemon-reload")
            shown = self.effective_sandbox(REFERENCE_UNIT, given)
        finally:
            self.run(["rm", "-f", path])
            self.systemctl("daemon-reload")
        if set(shown) != set(given):
            raise RuntimeError("systemd showed {} of {}".format(
                sorted(shown), sorted(given)))
        return sorted_sets(dict(table, **shown))

    def unit_directives(self, unit):
        """The names of the settings in the installed unit file's [Service]
        section."""
        section, names = None, set()
        for line in self.read_file(UNIT_DIR + "/" + bmcnames.unit_name(
                unit)).splitlines():
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line:
                names.add(line.split("=", 1)[0].strip())
        return names

    def probe_unit(self, daemon, name, argv, extra="", output=False):
        """Runs argv once under a copy of the daemon's installed unit and
        its drop-ins, differing only in the command and extra ([Service]
        lines); returns Probe(exit status, the lines it wrote). output:
        wait for it to write a line (its standard output reaches the
        journal a moment after it ended)."""
        unit = "korv-probe-{}.service".format(name)
        daemon_unit = bmcnames.unit_name(daemon)
        self.write_file(PROBE_UNIT_DIR + "/" + unit, probe_unit_text(
            self.read_file(UNIT_DIR + "/" + daemon_unit), argv, extra))
        self.run(["sh", "-c", 'rm -rf "$2" && mkdir -p "$2" && '
                  'for d in /etc/systemd/system /run/systemd/system; do '
                  '[ ! -d "$d/$1.d" ] || cp "$d/$1.d"/* "$2"; done',
                  "sh", daemon_unit, PROBE_UNIT_DIR + "/" + unit + ".d"])
        self.systemctl("daemon-reload")
        seen = len(self.unit_journal(unit))
        self.systemctl("start", unit)
        status = int(self.unit_property(unit, "ExecMainStatus") or -1)
        self.systemctl("reset-failed", unit)

        def lines():
            return messages(self.unit_journal(unit)[seen:])
        if output:
            wait_until(lines, "the probe in {} to report".format(unit), 10)
        return Probe(status, lines())

    def probe_program(self, daemon, name, source, extra=""):
        """Runs the Python program source as probe_unit() does; returns its
        exit status."""
        script = "{}/{}.py".format(PROBE_DIR, name)
        self.write_file(script, source)
        return self.probe_unit(daemon, name, ["/usr/bin/python3", script],
                               extra).status


class LocalBmc(SystemdBmc):
    """The BMC the tests run on (the emulated AST2500)."""

    signal_source = bmcnames.SENSORS
