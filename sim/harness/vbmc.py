# SPDX-License-Identifier: Apache-2.0
"""The virtual BMC: our daemons on a real system bus and a real journal.

Everything runs inside private mount, network and PID namespaces, so the
machine itself is left alone: a fresh tmpfs over /run holds the journal's
sockets and the bus socket, journald keeps its files there, a private
dbus-daemon with a system-bus configuration serves
unix:path=/run/dbus/system_bus_socket, and iptables rules only touch the
namespace's own network stack. When the namespace's first process ends,
the kernel ends every process started inside it.

Used by the integration tests (one board per test case) and by the
virtual-board scenario runner.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import bmclib
import bmcnames

INSIDE_MARK = "KORV_VBMC_INSIDE"
BUS_SOCKET = "/run/dbus/system_bus_socket"
BUS_ADDRESS = "unix:path=" + BUS_SOCKET
JOURNALD = "/lib/systemd/systemd-journald"

# An ordinary user on the BMC (nobody): the tests send forged signals as it.
UNPRIVILEGED_UID = bmcnames.NOBODY
as_user = bmclib.as_user

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow user="{unprivileged}"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
  <limit name="reply_timeout">5000</limit>
{limits}</busconfig>
"""


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))


def build_dir():
    """Where the native build is: the test runner says so, or build/."""
    return os.environ.get("KORV_BUILD_DIR",
                          os.path.join(repo_root(), "build"))


def built(relpath):
    """Path of a built file, for example built("bmc/policy_agent/policy_agent").
    """
    return os.path.join(build_dir(), relpath)


def enter_namespaces():
    """Re-runs the calling script inside fresh namespaces, once.

    Call it first thing in a script; inside the namespaces it returns and
    the script carries on.
    """
    if os.environ.get(INSIDE_MARK) == "1":
        return
    if os.geteuid() != 0:
        sys.exit("the virtual BMC needs root (namespaces and mounts)")
    env = dict(os.environ)
    env[INSIDE_MARK] = "1"
    argv = ["unshare", "--mount", "--net", "--pid", "--fork",
            "--mount-proc", "--propagation", "private", "--kill-child",
            "--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


class VirtualBmc(bmclib.Bmc):
    """A private journal and system bus; use as a context manager."""

    def __init__(self):
        self.procs = []
        self.journald = None
        self.bus = None
        self.tmp = None
        self.mounts = []

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if os.environ.get(INSIDE_MARK) != "1":
            raise RuntimeError("call vbmc.enter_namespaces() first")
        self.tmp = tempfile.mkdtemp(prefix="vbmc-")
        self._mount(["-t", "tmpfs", "tmpfs", "/run"])
        for d in ("/run/systemd/journal", "/run/log/journal", "/run/dbus"):
            os.makedirs(d, exist_ok=True)
        if os.path.isdir("/var/log/journal"):
            # Keep journald off the machine's persistent journal.
            self._mount(["-t", "tmpfs", "tmpfs", "/var/log/journal"])
        self._ensure_machine_id()
        self._start_journal()
        self._start_bus()
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)

    def stop(self):
        for p in reversed(self.procs):
            self._end(p)
        self.procs = []
        self._end(self.bus)
        self._end(self.journald)
        self.bus = self.journald = None
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self.mounts = []
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    @staticmethod
    def _end(proc):
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def _mount(self, args):
        subprocess.run(["mount"] + args, check=True)
        self.mounts.append(args[-1])

    def _ensure_machine_id(self):
        """journald and dbus-daemon need a machine ID; a bare container may
        have none. Give this namespace one without touching the machine."""
        try:
            with open("/etc/machine-id") as f:
                if f.read().strip():
                    return
        except OSError:
            pass
        upper = tempfile.mkdtemp(dir=self.tmp, prefix="etc-upper-")
        work = tempfile.mkdtemp(dir=self.tmp, prefix="etc-work-")
        with open(os.path.join(upper, "machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        self._mount(["-t", "overlay", "overlay", "-o",
                     "lowerdir=/etc,upperdir={},workdir={}".format(upper,
                                                                   work),
                     "/etc"])

    def _start_journal(self):
        self.journald = subprocess.Popen([JOURNALD], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        bmclib.wait_until(
            lambda: os.path.exists("/run/systemd/journal/socket"),
            "journald", 5, 0.02)

    def _start_bus(self, limits=None):
        config = os.path.join(self.tmp, "system-bus.conf")
        extra = "".join('  <limit name="{}">{}</limit>\n'.format(name, value)
                        for name, value in (limits or {}).items())
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(address=BUS_ADDRESS,
                                      unprivileged=UNPRIVILEGED_UID,
                                      limits=extra))
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork",
             "--nopidfile", "--nosyslog"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bmclib.wait_until(lambda: os.path.exists(BUS_SOCKET), "dbus-daemon",
                          5, 0.02)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = BUS_ADDRESS
        os.environ["DBUS_STARTER_BUS_TYPE"] = "system"
        os.environ["DBUS_STARTER_ADDRESS"] = BUS_ADDRESS
        bmclib.wait_until(self._bus_answers, "the bus to answer", 5,
                          0.02)

    def _bus_answers(self):
        r = subprocess.run(["busctl", "--system", "list", "--no-pager"],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        return r.returncode == 0

    def stop_bus(self):
        """Ends the dbus-daemon, as when the BMC loses its bus."""
        self._end(self.bus)

    def restart_bus(self, limits=None):
        """Starts a fresh dbus-daemon after stop_bus(); limits: dbus-daemon's
        limits by name, over its own, such as
        {"max_match_rules_per_connection": 3}."""
        self._end(self.bus)
        if os.path.exists(BUS_SOCKET):
            os.unlink(BUS_SOCKET)
        self._start_bus(limits)

    # -- processes ------------------------------------------------------

    def spawn(self, argv, **kwargs):
        """Starts a process that is ended with the board."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def overlay(self, target, files):
        """Lays files {name: (text, mode)} over directory target.

        Used to put stand-in programs at their real paths, such as a
        recording script at /usr/bin/ctrl-error-led.sh; only this
        namespace sees them.
        """
        upper = tempfile.mkdtemp(dir=self.tmp, prefix="upper-")
        work = tempfile.mkdtemp(dir=self.tmp, prefix="work-")
        for name, (text, mode) in files.items():
            path = os.path.join(upper, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        self._mount(["-t", "overlay", "overlay", "-o",
                     "lowerdir={},upperdir={},workdir={}".format(
                         target, upper, work), target])
        return upper


def shell(board_env=None):
    """An interactive shell inside the virtual board."""
    env = dict(os.environ)
    env.update(board_env or {})
    env["PS1"] = "(virtual-bmc) \\w# "
    subprocess.run(["bash", "--norc", "-i"], env=env, check=False)


def devsim_library():
    """The device simulator to preload into a tool."""
    return os.environ.get("KORV_DEVSIM",
                          built("sim/devsim/libdevsim.so"))


def run_tool(relpath, args=(), state_dir=None, env=None, timeout=60,
             input=None, stdout=subprocess.PIPE):
    """Runs a built tool unmodified with the device simulator preloaded.

    state_dir holds the simulated board's state and settings (see
    sim/devsim/devsim.hpp); stdout is where the tool's standard output
    goes (captured by default); returns the CompletedProcess with text
    output.
    """
    full_env = dict(os.environ)
    full_env["LD_PRELOAD"] = devsim_library()
    # Sanitizer builds want their runtime first; the simulator comes first
    # here by design.
    full_env["ASAN_OPTIONS"] = full_env.get(
        "ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if state_dir is not None:
        full_env["DEVSIM_STATE_DIR"] = state_dir
    full_env.update(env or {})
    return subprocess.run([built(relpath)] + list(args), env=full_env,
                          stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=timeout, input=input,
                          check=False)
