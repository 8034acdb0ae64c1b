# SPDX-License-Identifier: Apache-2.0
"""fault_led_monitor on a private system bus with the real journal: the
fault count over sensor alarms and fan presence, each alarm and fan counted
once however often it is announced, and the LED script, here a stand-in at
its real path that records each call."""

import os

import boardtest

boardtest.enter()

import standins  # noqa: E402
from bmcnames import (  # noqa: E402
    CRITICAL_IFACE, FANS, IGNORED_SENDER, ITEM_IFACE, MONITOR,
    MONITOR_STARTED, NOBODY, PVCCIO)

PROGRAM = boardtest.daemon_program(MONITOR)
COUNT = "status error_cnt"
HIGH = "CriticalAlarmHigh"
LOW = "CriticalAlarmLow"
PRESENT = "Present"
LED_SCRIPT = "/usr/bin/ctrl-error-led.sh"
# The end of the read of what stands at start-up; this board has no object
# mapper, so nothing is found and the LED is set cleared.
STANDING_READ = "Read the standing sensor alarms and fan presence"

SENSORS = [
    PVCCIO,
    "/xyz/openbmc_project/sensors/voltage/pvddq_ab_cpu0",
    "/xyz/openbmc_project/sensors/voltage/pvddq_de_cpu0",
    "/xyz/openbmc_project/sensors/voltage/p1v05_pch_aux",
    "/xyz/openbmc_project/sensors/voltage/pvnn_pch_aux",
    "/xyz/openbmc_project/sensors/voltage/pvccin_cpu0",
    "/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_ab",
    "/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_de",
    "/xyz/openbmc_project/sensors/voltage/pvsa_cpu0",
    "/xyz/openbmc_project/sensors/temperature/temp_dimm",
]
SENSOR = SENSORS[0]
FAN = FANS[1]

# The LED script stand-ins; {log} is the file that collects the calls.
RECORDER = '#!/bin/sh\necho "$*" >> {log}\n'
FAILING = '#!/bin/sh\necho "$*" >> {log}\nexit 7\n'
SLOW = ('#!/bin/sh\necho "begin $*" >> {log}\nsleep 0.3\n'
        'echo "end $*" >> {log}\n')


def alarm(name, value, path=SENSOR):
    return (path, CRITICAL_IFACE, [(name, "b", value)])


def presence(value, path=FAN):
    return (path, ITEM_IFACE, [(PRESENT, "b", value)])


def undecodable(path, interface):
    """A PropertiesChanged body whose dictionary is a{ss}."""
    return (path, interface, None)


class FaultLedBusTest(boardtest.BoardTestCase):
    def setUp(self):
        super().setUp()
        self.led_log = os.path.join(self.board.tmp, "led-calls")
        self.monitor = None
        self.marks = 0
        # The monitor asks which user sent a signal that would count, so
        # those come from connections that stay, as the sensor and
        # inventory services' do.
        self.sources = {None: standins.SignalSource(self.board)}

    # -- helpers ------------------------------------------------------------

    def install_led_script(self, text):
        self.board.overlay(os.path.dirname(LED_SCRIPT), {
            os.path.basename(LED_SCRIPT): (text.format(log=self.led_log),
                                           0o755)})

    def start_monitor(self, env=None, started=True):
        """A fresh monitor with a fresh record of LED calls; started: wait
        until it has its matches."""
        self.stop_monitor()
        if os.path.exists(self.led_log):
            os.unlink(self.led_log)
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.monitor = self.start_daemon(PROGRAM, env=full_env)
        self.addCleanup(self.stop_monitor)
        if not started:
            return self.monitor
        self.wait_message(self.monitor, STANDING_READ)
        self.last_mark = STANDING_READ
        return self.monitor

    def stop_monitor(self):
        if self.monitor is not None and self.monitor.poll() is None:
            self.monitor.kill()
            self.monitor.wait()

    def led_calls(self):
        if not os.path.exists(self.led_log):
            return []
        with open(self.led_log) as f:
            return f.read().splitlines()

    def send(self, signal, uid=None):
        path, interface, changed = signal
        if changed is None:
            self.board.emit(path, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", "sa{ss}as", interface, 1,
                            HIGH, "true", 0, uid=uid)
        else:
            if uid not in self.sources:
                self.sources[uid] = standins.SignalSource(self.board, uid)
            self.sources[uid].emit(path, interface, changed)

    def play(self, signals, uid=None):
        """Sends signals (as root, or as the user uid), then a mark that is
        logged once everything before it was handled. Returns the monitor's
        entries and the LED calls that came after the previous mark, without
        the marks themselves."""
        calls_before = len(self.led_calls())
        for signal in signals:
            self.send(signal, uid)
        self.marks += 1
        mark = "Mark{}".format(self.marks)
        self.send(alarm(mark, False))
        entries = self.wait_message(self.monitor, mark)
        names = self.messages(entries)
        start = names.index(self.last_mark) + 1
        self.last_mark = mark
        return entries[start:names.index(mark)], \
            self.led_calls()[calls_before:]

    def play_info(self, signals):
        """play() for signals that only lead to informational entries."""
        entries, calls = self.play(signals)
        for e in entries:
            self.assertEqual(e.get("PRIORITY"), "6", e.get("MESSAGE"))
            self.assertNotIn("ERROR", e)
        return self.messages(entries), calls

    # -- tests --------------------------------------------------------------

    def test_start_up_announces_the_matches_and_sets_the_led(self):
        """With no object mapper on the bus nothing stands: the LED is set
        cleared once, and nothing is logged as a failure."""
        self.install_led_script(RECORDER)
        self.start_monitor()
        entries = self.entries_of(self.monitor)
        self.assertEqual(self.messages(entries),
                         [MONITOR_STARTED, STANDING_READ])
        self.assertEqual([e["PRIORITY"] for e in entries], ["6", "6"])
        self.assertEqual(self.led_calls(), ["1"])
        self.assertEqual(self.play_info([]), ([], []))

    def test_alarm_sequence_on_one_sensor(self):
        self.install_led_script(RECORDER)
        self.start_monitor()
        steps = [
            ("raised", True, [HIGH, COUNT], ["0"]),
            ("announced again", True, [HIGH], []),
            ("cleared", False, [HIGH, COUNT], ["1"]),
            ("cleared once more", False, [HIGH], []),
        ]
        for what, value, messages, calls in steps:
            with self.subTest(what):
                self.assertEqual(self.play_info([alarm(HIGH, value)]),
                                 (messages, calls))

    def test_sensor_service_restart_during_an_alarm(self):
        """The sensor service announces its raised alarms again when it
        starts: one clear afterwards turns the LED off."""
        self.install_led_script(RECORDER)
        self.start_monitor()
        other = SENSORS[1]
        self.assertEqual(
            self.play_info([alarm(HIGH, True), presence(False)]),
            ([HIGH, COUNT, PRESENT, COUNT], ["0"]))
        self.sources[None].stop()
        self.sources[None] = standins.SignalSource(self.board)
        steps = [
            ("the alarm announced again",
             [alarm(HIGH, True)], [HIGH], []),
            ("another sensor announced clear",
             [alarm(HIGH, False, other), alarm(LOW, False, other)],
             [HIGH, LOW], []),
            ("the alarm's other threshold announced clear",
             [alarm(LOW, False)], [LOW], []),
            ("the absent fan announced again", [presence(False)],
             [PRESENT], []),
            ("the fan back", [presence(True)], [PRESENT, COUNT], ["0"]),
            ("the alarm cleared", [alarm(HIGH, False)], [HIGH, COUNT],
             ["1"]),
        ]
        for what, signals, messages, calls in steps:
            with self.subTest(what):
                self.assertEqual(self.play_info(signals), (messages, calls))

    def test_every_watched_object_raises_and_clears(self):
        self.install_led_script(RECORDER)
        self.start_monitor()
        cases = ([(path, alarm(HIGH, True, path), alarm(HIGH, False, path),
                   HIGH) for path in SENSORS[:5]] +
                 [(path, alarm(LOW, True, path), alarm(LOW, False, path), LOW)
                  for path in SENSORS[5:]] +
                 [(path, presence(False, path), presence(True, path),
                   PRESENT) for path in FANS])
        for path, raise_it, clear_it, name in cases:
            with self.subTest(path):
                self.assertEqual(self.play_info([raise_it]),
                                 ([name, COUNT], ["0"]))
                self.assertEqual(self.play_info([clear_it]),
                                 ([name, COUNT], ["1"]))

    def test_signals_outside_a_handlers_table_are_ignored(self):
        self.install_led_script(RECORDER)
        self.start_monitor()
        below = SENSOR + "/limits"
        cases = [
            ("sensor in neither table",
             alarm(HIGH, True, "/xyz/openbmc_project/sensors/voltage/p3v3")),
            ("undecodable body from a path in neither table",
             undecodable("/xyz/openbmc_project/sensors/voltage/p3v3",
                         CRITICAL_IFACE)),
            ("critical alarm on a fan's path", alarm(HIGH, True, FAN)),
            ("presence on a sensor's path", presence(False, SENSOR)),
            ("sensor path differing by case",
             alarm(HIGH, True, SENSOR.upper())),
            ("fan path differing by case", presence(False, FAN.lower())),
            ("object below a sensor", alarm(HIGH, True, below)),
            ("object below a fan", presence(False, FAN + "/rotor")),
            ("interface that only begins like the critical one",
             (SENSOR, CRITICAL_IFACE + "Extra", [(HIGH, "b", True)])),
            ("warning threshold interface",
             (SENSOR, "xyz.openbmc_project.Sensor.Threshold.Warning",
              [(HIGH, "b", True)])),
        ]
        for what, signal in cases:
            with self.subTest(what):
                self.assertEqual(self.play_info([signal]), ([], []))
        # Nothing was counted: the first real alarm lights the LED.
        self.assertEqual(self.play_info([alarm(HIGH, True)]),
                         ([HIGH, COUNT], ["0"]))

    def test_first_property_by_byte_order_decides(self):
        self.install_led_script(RECORDER)
        cases = [
            ("threshold value alone is only logged",
             [(SENSOR, CRITICAL_IFACE, [("CriticalHigh", "d", 1.35)])],
             ["CriticalHigh"], []),
            ("a name sorting before the alarm is only logged",
             [(SENSOR, CRITICAL_IFACE, [(HIGH, "b", True),
                                        ("Critical", "d", 1.0)])],
             ["Critical"], []),
            ("high and low together act on high",
             [(SENSOR, CRITICAL_IFACE, [(LOW, "b", False),
                                        (HIGH, "b", True)])],
             [HIGH, COUNT], ["0"]),
            ("Present with a later property acts",
             [(FAN, ITEM_IFACE, [("PrettyName", "s", "CPU fan"),
                                 (PRESENT, "b", False)])],
             [PRESENT, COUNT], ["0"]),
            ("Present with an earlier property is only logged",
             [(FAN, ITEM_IFACE, [(PRESENT, "b", False),
                                 ("Functional", "b", True)])],
             ["Functional"], []),
            ("a non-boolean alarm clears one fault",
             [alarm(HIGH, True),
              (SENSOR, CRITICAL_IFACE, [(HIGH, "s", "true")])],
             [HIGH, COUNT, HIGH, COUNT], ["0", "1"]),
            ("an empty dictionary changes and logs nothing",
             [alarm(HIGH, True), (SENSOR, CRITICAL_IFACE, [])],
             [HIGH, COUNT], ["0"]),
            ("an interface below Inventory.Item is delivered",
             [(FAN, ITEM_IFACE + ".Fan", [(PRESENT, "b", False)])],
             [PRESENT, COUNT], ["0"]),
        ]
        for what, signals, messages, calls in cases:
            with self.subTest(what):
                self.start_monitor()
                self.assertEqual(self.play_info(signals), (messages, calls))

    def test_undecodable_body_is_logged_and_the_monitor_carries_on(self):
        self.install_led_script(RECORDER)
        cases = [
            (SENSOR, CRITICAL_IFACE, "onCriticalThresholdChanged",
             alarm(LOW, True), LOW),
            (FAN, ITEM_IFACE, "onInventoryItemChanged", presence(False),
             PRESENT),
        ]
        for path, interface, handler, good, name in cases:
            with self.subTest(handler):
                self.start_monitor()
                entries, calls = self.play([undecodable(path, interface)])
                self.assertEqual(len(entries), 1, self.messages(entries))
                self.assertEqual(entries[0]["PRIORITY"], "3")
                self.assertEqual(entries[0]["MESSAGE"], handler)
                self.assertIn(
                    "sd_bus_message_enter_container emplace_container",
                    entries[0].get("ERROR", ""))
                self.assertEqual(calls, [])
                self.assertIsNone(self.monitor.poll())
                self.assertEqual(self.play_info([good]),
                                 ([name, COUNT], ["0"]))

    def test_only_root_counts_a_fault(self):
        self.install_led_script(RECORDER)
        self.start_monitor()
        ignored = ("3", IGNORED_SENDER, str(NOBODY))
        # (what, sender's uid or None for root, signal, entries, LED calls)
        steps = [
            ("nobody raises an alarm", NOBODY, alarm(HIGH, True),
             [("6", HIGH, None), ignored], []),
            ("nobody pulls a fan", NOBODY, presence(False),
             [("6", PRESENT, None), ignored], []),
            ("a clearing report at zero does not act", NOBODY,
             alarm(LOW, False), [("6", LOW, None)], []),
            ("root raises an alarm", None, alarm(HIGH, True),
             [("6", HIGH, None), ("6", COUNT, None)], ["0"]),
            ("nobody clears it", NOBODY, alarm(HIGH, False),
             [("6", HIGH, None), ignored], []),
            ("nobody reports the present fan present", NOBODY,
             presence(True), [("6", PRESENT, None)], []),
            ("nobody announces the raised alarm again", NOBODY,
             alarm(HIGH, True), [("6", HIGH, None)], []),
            ("root clears it", None, alarm(HIGH, False),
             [("6", HIGH, None), ("6", COUNT, None)], ["1"]),
        ]
        for what, uid, signal, expected, calls in steps:
            with self.subTest(what):
                entries, got_calls = self.play([signal], uid)
                self.assertEqual([(e.get("PRIORITY"), e.get("MESSAGE"),
                                   e.get("UID")) for e in entries], expected)
                for e in entries[1:]:
                    if e.get("MESSAGE") == IGNORED_SENDER:
                        self.assertTrue(e.get("SENDER", "").startswith(":"),
                                        e)
                self.assertEqual(got_calls, calls)

    def test_led_script_failure_leaves_the_count(self):
        other = SENSORS[1]
        sequence = [(True, SENSOR), (True, other), (False, other),
                    (False, SENSOR), (False, SENSOR)]
        messages = [HIGH, COUNT] * 4 + [HIGH]
        # The missing script comes first: the other case then lays its
        # script over /usr/bin for the rest of this board's life.
        cases = [
            ("script is missing", None, []),
            ("script exits with status 7", FAILING, ["0", "0", "1"]),
        ]
        for what, script, calls in cases:
            with self.subTest(what):
                if script is None:
                    self.assertFalse(os.path.exists(LED_SCRIPT))
                else:
                    self.install_led_script(script)
                self.start_monitor()
                signals = [alarm(HIGH, value, path)
                           for value, path in sequence]
                self.assertEqual(self.play_info(signals), (messages, calls))

    def test_led_script_runs_to_its_end_before_the_next_signal(self):
        self.install_led_script(SLOW)
        self.start_monitor()
        self.assertEqual(
            self.play_info([alarm(HIGH, True), alarm(HIGH, False)]),
            ([HIGH, COUNT, HIGH, COUNT],
             ["begin 0", "end 0", "begin 1", "end 1"]))

    def test_losing_the_bus_ends_the_monitor_with_failure(self):
        missing = "unix:path=/run/dbus/no_such_socket"
        # (what, environment, the failed step its one error entry names)
        cases = [
            ("bus stops while running", None, "sd_bus_process discard"),
            ("no bus at start", {"DBUS_SYSTEM_BUS_ADDRESS": missing,
                                 "DBUS_STARTER_ADDRESS": missing},
             "sd_bus_default"),
        ]
        for what, env, step in cases:
            with self.subTest(what):
                # Without a bus it never has its matches.
                self.start_monitor(env, started=env is None)
                if env is None:
                    self.board.stop_bus()
                status = self.wait_exit(self.monitor)
                self.assertGreater(status, 0, "ended by a signal (abort?)")
                entries = self.entries_of(self.monitor)
                fatal = [e for e in entries if step in e.get("ERROR", "")]
                self.assertEqual(len(fatal), 1, self.messages(entries))
                self.assertEqual(fatal[0]["PRIORITY"], "3")


if __name__ == "__main__":
    boardtest.main()
