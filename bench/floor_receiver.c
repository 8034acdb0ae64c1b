// SPDX-License-Identifier: Apache-2.0
/* The floor of the D-Bus daemons' footprint benchmark: the least a program
 * can do to serve the agent's PCI temperature subscription on its
 * non-acting path. Plain C over sd-bus and sd-journal, no allocation of its
 * own: the same match rule, the same decoding steps (interface name, then
 * every dictionary entry, each variant checked for a boolean and read or
 * skipped, the smallest name kept, its first occurrence winning) and the
 * same journal entry (the object path at priority 6 with the same fields)
 * as the agent. A change that would act (CriticalAlarmHigh true) is only
 * logged as such: the benchmark measures the path that does not act. */

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <time.h>

static const char matchRule[] =
    "type='signal',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',"
    "path_namespace='/xyz/openbmc_project/sensors/temperature/temp_pci',"
    "arg0namespace='xyz.openbmc_project.Sensor.Threshold.Critical'";

static unsigned long long transactionId;

/* 32-bit MurmurHash2 of the thread handle, as the agent forms its
 * transaction identifier. */
static uint32_t murmurHash2(const unsigned char* bytes, uint32_t length,
                            uint32_t seed)
{
    const uint32_t m = 0x5bd1e995U;
    uint32_t h = seed ^ length;
    for (; length >= 4; bytes += 4, length -= 4)
    {
        uint32_t k = 0;
        memcpy(&k, bytes, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    switch (length)
    {
        case 3:
            h ^= (uint32_t)bytes[2] << 16;
            /* fall through */
        case 2:
            h ^= (uint32_t)bytes[1] << 8;
            /* fall through */
        case 1:
            h ^= bytes[0];
            h *= m;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

static void logInfo(const char* message)
{
    if (transactionId == 0)
    {
        pthread_t self = pthread_self();
        uint32_t t = (uint32_t)time(NULL);
        uint32_t k =
            murmurHash2((const unsigned char*)&self, sizeof(self), 0xc70f6907U);
        transactionId = t ^ (k + 0x9e3779b9U + (t << 6) + (t >> 2));
    }
    sd_journal_send_with_location("CODE_FILE=" __FILE__, "CODE_LINE=1",
                                  "logInfo", "PRIORITY=%d", 6, "MESSAGE=%s",
                                  message, "TRANSACTION_ID=%lld",
                                  (long long)transactionId, NULL);
}

/* A boolean variant, or false for a variant of another type. */
static int readBoolVariant(sd_bus_message* msg, int* value)
{
    int r = sd_bus_message_verify_type(msg, 'v', "b");
    if (r <= 0)
    {
        *value = 0;
        return r < 0 ? r : sd_bus_message_skip(msg, "v");
    }
    if ((r = sd_bus_message_enter_container(msg, 'v', "b")) < 0 ||
        (r = sd_bus_message_read_basic(msg, 'b', value)) < 0)
    {
        return r;
    }
    return sd_bus_message_exit_container(msg);
}

/* Reads the body sa{sv}as up to the end of the dictionary; yields the
 * smallest property name (NULL for an empty dictionary) and its value. */
static int readFirstChange(sd_bus_message* msg, const char** first,
                           int* firstValue)
{
    const char* interface = NULL;
    int r = sd_bus_message_read_basic(msg, 's', &interface);
    if (r < 0 || (r = sd_bus_message_enter_container(msg, 'a', "{sv}")) < 0)
    {
        return r;
    }
    *first = NULL;
    while ((r = sd_bus_message_at_end(msg, 0)) == 0)
    {
        const char* name = NULL;
        int value = 0;
        if ((r = sd_bus_message_enter_container(msg, 'e', "sv")) < 0 ||
            (r = sd_bus_message_read_basic(msg, 's', &name)) < 0 ||
            (r = readBoolVariant(msg, &value)) < 0 ||
            (r = sd_bus_message_exit_container(msg)) < 0)
        {
            return r;
        }
        if (*first == NULL || strcmp(name, *first) < 0)
        {
            *first = name;
            *firstValue = value;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(msg);
}

static int onPciTemperatureCritical(sd_bus_message* msg, void* userData,
                                    sd_bus_error* error)
{
    (void)userData;
    (void)error;
    sd_bus_message_ref(msg);
    const char* path = sd_bus_message_get_path(msg);
    logInfo(path != NULL ? path : "");
    const char* first = NULL;
    int value = 0;
    if (readFirstChange(msg, &first, &value) >= 0 && first != NULL &&
        strcmp(first, "CriticalAlarmHigh") == 0 && value)
    {
        logInfo("would start the host shutdown target");
    }
    sd_bus_message_unref(msg);
    return 0;
}

int main(void)
{
    sd_bus* bus = NULL;
    if (sd_bus_default(&bus) < 0 ||
        sd_bus_add_match(bus, NULL, matchRule, onPciTemperatureCritical, NULL) <
            0)
    {
        return EXIT_FAILURE;
    }
    for (;;)
    {
        if (sd_bus_process(bus, NULL) < 0)
        {
            return EXIT_FAILURE;
        }
        sd_bus_wait(bus, UINT64_MAX);
    }
}
