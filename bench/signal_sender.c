// SPDX-License-Identifier: Apache-2.0
/* Emits COUNT PropertiesChanged signals of a critical-threshold sensor at
 * PATH on the system bus, each changing CriticalAlarmHigh and
 * CriticalAlarmLow to false (a change no daemon acts on), and returns once
 * the bus has taken them all.
 *
 * Usage: signal_sender COUNT PATH */

#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

static int emitOne(sd_bus* bus, const char* path)
{
    sd_bus_message* msg = NULL;
    int r = sd_bus_message_new_signal(bus, &msg, path,
                                      "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
    if (r >= 0)
    {
        r = sd_bus_message_append(
            msg, "sa{sv}as", "xyz.openbmc_project.Sensor.Threshold.Critical", 2,
            "CriticalAlarmHigh", "b", 0, "CriticalAlarmLow", "b", 0, 0);
    }
    if (r >= 0)
    {
        r = sd_bus_send(bus, msg, NULL);
    }
    sd_bus_message_unref(msg);
    return r;
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: signal_sender COUNT PATH\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    sd_bus* bus = NULL;
    int r = sd_bus_open_system(&bus);
    for (long i = 0; r >= 0 && i < count; ++i)
    {
        r = emitOne(bus, argv[2]);
        // Keep the write queue short: the bus reads as fast as we write.
        if (r >= 0 && i % 64 == 63)
        {
            r = sd_bus_flush(bus);
        }
    }
    if (r >= 0)
    {
        r = sd_bus_flush(bus);
    }
    sd_bus_flush_close_unref(bus);
    if (r < 0)
    {
        fprintf(stderr, "signal_sender: %d\n", r);
        return 1;
    }
    return 0;
}
