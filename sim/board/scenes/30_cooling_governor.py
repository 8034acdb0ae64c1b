# SPDX-License-Identifier: Apache-2.0
"""cooling_governor driving the board's fans: the host powers on, a
workload heats the CPU and the GPUs and ends, the host powers off. The
temperatures come from a small thermal model in which the fans' duties
cool; the result is drawn as an SVG picture."""

import os
import sys
import threading
import time

import show
import vbmc

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "sysfs"))
import sysfs_board  # noqa: E402

TITLE = "cooling_governor: host power, temperatures and the fans"

GOVERNOR = "bmc/cooling_governor/cooling_governor"
PWM_FILE = sysfs_board.PWM_HWMON + "/hwmon0/pwm{}"

# The scenario, in seconds from the daemon's start.
POWER_ON = 2.0
LOAD_START = 11.0
LOAD_END = 30.0
POWER_OFF = 50.0
END = 54.0

AMBIENT = 30.0
STEP = 0.2  # thermal model step (s)


class Part:
    """A heat source cooled by one fan: its temperature approaches
    AMBIENT + power / (1 + 0.86 * duty) with a time constant."""

    def __init__(self, name, channel, idle, busy, tau):
        self.name, self.channel = name, channel
        self.idle, self.busy, self.tau = idle, busy, tau
        self.temp = AMBIENT

    def advance(self, powered, busy, duty, dt):
        power = (self.busy if busy else self.idle) if powered else 0.0
        target = AMBIENT + power / (1.0 + 0.86 * duty / 100.0)
        self.temp += (target - self.temp) * dt / self.tau


PARTS = [
    Part("cpu", 2, idle=36.0, busy=76.0, tau=3.0),
    Part("gpu1", 1, idle=30.0, busy=66.0, tau=5.0),
    Part("gpu2", 1, idle=32.0, busy=70.0, tau=5.0),
]


def read_duty(board, channel):
    try:
        with open(board.path(PWM_FILE.format(channel))) as f:
            value = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0.0
    return 100.0 - value * 100.0 / 255.0


def thermal_model(board, start, samples, stop):
    """Plays host power and the workload, feeds the temperatures to the
    simulated sensors and keeps samples for the picture."""
    powered = False
    while not stop.is_set():
        now = time.monotonic() - start
        on = POWER_ON <= now < POWER_OFF
        if on != powered:
            board.set_host_power(on)
            powered = on
        busy = LOAD_START <= now < LOAD_END
        for part in PARTS:
            part.advance(on, busy, read_duty(board, part.channel), STEP)
            board.set_temp(part.name, part.temp * 1000)
        samples.append((now, on, [p.temp for p in PARTS]))
        if now >= END:
            return
        time.sleep(STEP)


# -- the picture ----------------------------------------------------------

W, H = 1000, 460
LEFT, RIGHT, TOP, BOTTOM = 60, 220, 40, 50


def sx(t):
    return LEFT + (W - LEFT - RIGHT) * t / END


def sy(v):
    return H - BOTTOM - (H - TOP - BOTTOM) * v / 100.0


def polyline(points, colour, width=2, dash=None):
    d = " ".join("{:.1f},{:.1f}".format(sx(t), sy(v)) for t, v in points)
    extra = ' stroke-dasharray="{}"'.format(dash) if dash else ""
    return ('<polyline fill="none" stroke="{}" stroke-width="{}"{} '
            'points="{}"/>'.format(colour, width, extra, d))


def steps(writes, until):
    """A duty as a step line from its writes [(t, duty)]."""
    points = []
    for t, duty in writes:
        if points:
            points.append((t, points[-1][1]))
        points.append((t, duty))
    if points:
        points.append((until, points[-1][1]))
    return points


def svg(samples, duties):
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" '
           'font-family="sans-serif" font-size="12">'.format(W, H),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="{}" y="22" font-size="15" font-weight="bold">'
           'cooling_governor on the virtual board: temperatures (&#176;C) '
           'and fan duties (%)</text>'.format(LEFT)]
    # Host power band.
    on = [t for t, powered, _ in samples if powered]
    if on:
        out.append('<rect x="{:.1f}" y="{}" width="{:.1f}" height="{}" '
                   'fill="#fff4d6"/>'.format(sx(on[0]), TOP,
                                             sx(on[-1]) - sx(on[0]),
                                             H - TOP - BOTTOM))
        out.append('<text x="{:.1f}" y="{}" fill="#a07000">host powered'
                   '</text>'.format(sx(on[0]) + 4, TOP + 14))
    out.append('<rect x="{:.1f}" y="{}" width="{:.1f}" height="6" '
               'fill="#d0d0d0"/>'.format(sx(LOAD_START), H - BOTTOM - 6,
                                         sx(LOAD_END) - sx(LOAD_START)))
    out.append('<text x="{:.1f}" y="{}" fill="#808080">workload</text>'
               .format(sx(LOAD_START) + 4, H - BOTTOM - 10))
    # Grid and axes.
    for v in range(0, 101, 10):
        out.append('<line x1="{}" x2="{}" y1="{:.1f}" y2="{:.1f}" '
                   'stroke="#eeeeee"/>'.format(LEFT, W - RIGHT, sy(v), sy(v)))
        out.append('<text x="{}" y="{:.1f}" text-anchor="end">{}</text>'
                   .format(LEFT - 6, sy(v) + 4, v))
    for t in range(0, int(END) + 1, 5):
        out.append('<line x1="{:.1f}" x2="{:.1f}" y1="{}" y2="{}" '
                   'stroke="#eeeeee"/>'.format(sx(t), sx(t), TOP,
                                               H - BOTTOM))
        out.append('<text x="{:.1f}" y="{}" text-anchor="middle">{}</text>'
                   .format(sx(t), H - BOTTOM + 16, t))
    out.append('<text x="{:.1f}" y="{}" text-anchor="middle">seconds'
               '</text>'.format(sx(END / 2), H - 12))
    for level, label in ((75, "hot 75"), (80, "critical 80")):
        out.append('<line x1="{}" x2="{}" y1="{:.1f}" y2="{:.1f}" '
                   'stroke="#d04040" stroke-dasharray="2,4"/>'.format(
                       LEFT, W - RIGHT, sy(level), sy(level)))
        out.append('<text x="{}" y="{:.1f}" fill="#d04040">{} &#176;C</text>'
                   .format(W - RIGHT + 4, sy(level) + 4, label))
    series = [
        ("CPU temperature", "#d62728", 2, None,
         [(t, temps[0]) for t, _, temps in samples]),
        ("GPU temperature (hotter)", "#ff7f0e", 2, None,
         [(t, max(temps[1:])) for t, _, temps in samples]),
        ("CPU fan duty (pwm2)", "#1f77b4", 2, "6,3",
         steps(duties[2], END)),
        ("GPU fan duty (pwm1)", "#17becf", 2, "6,3",
         steps(duties[1], END)),
        ("fixed fan duty (pwm3)", "#7f7f7f", 1, "2,3",
         steps(duties[3], END)),
    ]
    for i, (label, colour, width, dash, points) in enumerate(series):
        if points:
            out.append(polyline(points, colour, width, dash))
        y = sy(60) + 20 * i
        out.append('<line x1="{}" x2="{}" y1="{:.1f}" y2="{:.1f}" '
                   'stroke="{}" stroke-width="{}"{}/>'.format(
                       W - RIGHT + 16, W - RIGHT + 40, y - 4, y - 4, colour,
                       width, ' stroke-dasharray="{}"'.format(dash)
                       if dash else ""))
        out.append('<text x="{}" y="{:.1f}">{}</text>'.format(
            W - RIGHT + 46, y, label))
    out.append("</svg>")
    return "\n".join(out) + "\n"


# -- the scene ------------------------------------------------------------

def run(board):
    with sysfs_board.SysfsBoard() as sysfs:
        sysfs.build()
        # The CPU's temperature client is probed 600 ms after its request.
        sysfs.configure({"peci-0.delay_ms": 600})
        out_path = os.path.join(sysfs.state, "governor.out")
        with open(out_path, "w") as out:
            governor = sysfs.spawn(vbmc.built(GOVERNOR), stdout=out,
                                   stderr=out)
        start = time.monotonic()
        show.step("cooling_governor started (pid {}), host off; the host "
                  "powers on at {:.0f} s, a workload runs from {:.0f} to "
                  "{:.0f} s, the host powers off at {:.0f} s".format(
                      governor.pid, POWER_ON, LOAD_START, LOAD_END,
                      POWER_OFF))
        samples, stop = [], threading.Event()
        model = threading.Thread(target=thermal_model,
                                 args=(sysfs, start, samples, stop))
        model.start()
        model.join(timeout=END + 10)
        stop.set()
        status = governor.poll()
        governor.kill()
        governor.wait()

        def since_start(t):
            return t - start

        duties = {c: [(since_start(t), d) for t, d in sysfs.duties(c)]
                  for c in (1, 2, 3)}
        with open(out_path) as f:
            messages = [m for m in f.read().split("\n") if m]
        show.step("what the kernel saw (device requests and the devices "
                  "appearing and vanishing):")
        for e in sysfs.log():
            if e.name in ("new_device", "delete_device", "export") or \
                    e.event in ("appear", "vanish"):
                what = ("{} {}".format(e.name, e.data) if e.event == "write"
                        else "{} {}".format(e.event, e.path.split("/")[-2]
                                            if e.path.endswith("hwmon")
                                            else e.path))
                show.lines("{:6.1f} s  {}".format(since_start(e.time), what))
        show.step("the governor's messages:")
        show.lines("\n".join(messages) or "(none)")
        show.step("every 3 s: temperatures and the duties last written")
        show.lines("  time  host   CPU    GPU1   GPU2  | CPU fan  GPU fan  "
                   "fixed")

        def duty_at(channel, t):
            last = [d for when, d in duties[channel] if when <= t]
            return "{:>4}%".format(last[-1]) if last else "    -"

        next_row = 0.0
        for t, on, temps in samples:
            if t + 1e-6 >= next_row:
                show.lines("{:5.1f}s  {:4} {:5.1f}  {:5.1f}  {:5.1f}  | {}  "
                           "  {}    {}".format(
                               t, "on" if on else "off", temps[0], temps[1],
                               temps[2], duty_at(2, t), duty_at(1, t),
                               duty_at(3, t)))
                next_row += 3.0
        folder = os.path.join(vbmc.build_dir(), "board")
        os.makedirs(folder, exist_ok=True)
        picture = os.path.join(folder, "cooling_governor.svg")
        with open(picture, "w") as f:
            f.write(svg(samples, duties))
        show.step("governor still running at the end: {}".format(
            "yes" if status is None else "no (status {})".format(status)))
        show.step("picture of temperatures and duties over time: " + picture)
