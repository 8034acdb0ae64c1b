# SPDX-License-Identifier: Apache-2.0
"""Brings the AST2600's kernel objects to the sysfs paths the cooling
governor was written for (the AST2500's), from outside the daemon: the
governor's unit drop-in binds what this prepares under /run/korv-arm over
those paths (BindPaths=).

  /sys/class/gpio        a folder holding the real GPIO chips' label and
                         base, plus the serial GPIO chip the AST2500 board
                         has ("1e780200.sgpio"), given the real SoC GPIO
                         chip's base: the host power line (serial GPIO
                         line 21) is then the real line 21 of gpio-aspeed
                         (GPIOC5), exported here and linked in; QEMU sets
                         it as an input through its monitor.
  i2c-14, i2c-15         new_device and delete_device, pipes read here: a
  new_device/...         request for the GPU's own driver
                         ("nvidia_tesla_hwmon 0x4F", not in the kernel) is
                         passed to the real i2c-aspeed bus as the QEMU
                         sensor's type ("tmp105 0x4f"), so the real lm75
                         driver binds and its hwmon folder appears where
                         the governor looks; a delete is passed unchanged.
  the PWM controller     no driver and no QEMU model: pwm1..3 are pipes
                         read here, each value kept in
                         /run/korv-arm/pwm-state/pwmN (simulated).

Prints what it passes on; runs as korv-arm-bridge.service.
"""

import os
import select
import socket
import sys

RUN = "/run/korv-arm"
GPIO = "/sys/class/gpio"
SOC_GPIO = "1e780000.gpio"
SERIAL_GPIO = "1e780200.sgpio"
POWER_LINE = 21
GPU_TYPE = b"nvidia_tesla_hwmon"
SENSOR_TYPE = b"tmp105"
BUSES = (14, 15)
PWM_CHANNELS = (1, 2, 3)


def log(text):
    print(text, flush=True)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def real_chips():
    chips = {}
    for name in os.listdir(GPIO):
        if name.startswith("gpiochip"):
            with open(os.path.join(GPIO, name, "label")) as f:
                label = f.read().strip()
            with open(os.path.join(GPIO, name, "base")) as f:
                chips[name] = (label, int(f.read()))
    return chips


def prepare_gpio():
    folder = os.path.join(RUN, "gpio")
    os.makedirs(folder, exist_ok=True)
    chips = real_chips()
    soc_base = [b for label, b in chips.values() if label == SOC_GPIO][0]
    # The serial GPIO chip gets a number no real chip has.
    chips["gpiochip999"] = (SERIAL_GPIO, soc_base)
    for name, (label, base) in sorted(chips.items()):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
        write_file(os.path.join(folder, name, "label"), label + "\n")
        write_file(os.path.join(folder, name, "base"), "{}\n".format(base))
    line = soc_base + POWER_LINE
    if not os.path.isdir(os.path.join(GPIO, "gpio{}".format(line))):
        write_file(os.path.join(GPIO, "export"), str(line))
    real = os.path.realpath(os.path.join(GPIO, "gpio{}".format(line)))
    link = os.path.join(folder, "gpio{}".format(line))
    if not os.path.islink(link):
        os.symlink(real, link)
    for name in ("export", "unexport"):
        write_file(os.path.join(folder, name), "")
    log("host power line: serial GPIO {} + {} is gpio-aspeed line {} ({})"
        .format(SERIAL_GPIO, POWER_LINE, POWER_LINE, real))


def make_pipe(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        os.mkfifo(path, 0o600)
    # Opened for reading and writing, so it never reads end-of-file.
    return os.open(path, os.O_RDWR | os.O_NONBLOCK)


def pass_new_device(bus, request):
    kind, _, address = request.partition(b" ")
    if kind == GPU_TYPE:
        kind, address = SENSOR_TYPE, address.lower()
    text = kind + b" " + address
    path = "/sys/bus/i2c/devices/i2c-{}/new_device".format(bus)
    try:
        with open(path, "wb") as f:
            f.write(text)
        log("i2c-{}: new_device {!r} -> {!r}".format(bus, request, text))
    except OSError as e:
        log("i2c-{}: new_device {!r}: {}".format(bus, text, e))


def pass_delete_device(bus, request):
    path = "/sys/bus/i2c/devices/i2c-{}/delete_device".format(bus)
    try:
        with open(path, "wb") as f:
            f.write(request.lower())
        log("i2c-{}: delete_device {!r}".format(bus, request))
    except OSError as e:
        log("i2c-{}: delete_device {!r}: {}".format(bus, request, e))


def store_pwm(channel, value):
    state = os.path.join(RUN, "pwm-state")
    os.makedirs(state, exist_ok=True)
    path = os.path.join(state, "pwm{}".format(channel))
    write_file(path + ".tmp", value.decode() + "\n")
    os.replace(path + ".tmp", path)


def notify_ready():
    """Tells systemd the paths are in place (Type=notify)."""
    path = os.environ.get("NOTIFY_SOCKET")
    if path:
        if path.startswith("@"):
            path = "\0" + path[1:]
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b"READY=1", path)


def main():
    prepare_gpio()
    handlers = {}
    for bus in BUSES:
        folder = os.path.join(RUN, "i2c-{}".format(bus))
        handlers[make_pipe(os.path.join(folder, "new_device"))] = (
            lambda req, bus=bus: pass_new_device(bus, req))
        handlers[make_pipe(os.path.join(folder, "delete_device"))] = (
            lambda req, bus=bus: pass_delete_device(bus, req))
    for channel in PWM_CHANNELS:
        path = os.path.join(RUN, "pwm", "hwmon", "hwmon0",
                            "pwm{}".format(channel))
        handlers[make_pipe(path)] = (
            lambda value, channel=channel: store_pwm(channel, value))
    log("ready")
    notify_ready()
    pending = {fd: b"" for fd in handlers}
    while True:
        ready, _, _ = select.select(list(handlers), [], [])
        for fd in ready:
            pending[fd] += os.read(fd, 4096)
            # The governor writes each text with its terminating NUL.
            *texts, pending[fd] = pending[fd].split(b"\0")
            for text in texts:
                handlers[fd](text.strip())


if __name__ == "__main__":
    sys.exit(main())
