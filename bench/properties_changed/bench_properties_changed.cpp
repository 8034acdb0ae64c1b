// SPDX-License-Identifier: Apache-2.0
// Decoding time of one PropertiesChanged signal against the size of its
// changed-properties dictionary. A sender may order the names as it likes
// (descending order is the worst case for inserting into a sorted
// sequence one entry at a time) and may repeat them, so each size is
// timed in ascending, descending and shuffled order, and with every name
// sent twice; each figure is the best of three runs, since the machine may
// be busy with other work. Prints figures; asserts nothing.
//
//   build/bench/properties_changed/bench_properties_changed [largest size]

#include "message_factory.hpp"
#include "property_map.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

using korv::dbus::readPropertiesChanged;
using korv::dbus::test::built;
using korv::dbus::test::MessageFactory;

struct Order
{
    const char* name;
    std::vector<std::string> (*names)(std::size_t count);
};

std::string nameOf(std::size_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "Property%08zu", i);
    return text;
}

std::vector<std::string> ascending(std::size_t count)
{
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        names.push_back(nameOf(i));
    }
    return names;
}

std::vector<std::string> descending(std::size_t count)
{
    auto names = ascending(count);
    std::reverse(names.begin(), names.end());
    return names;
}

std::vector<std::string> shuffled(std::size_t count)
{
    auto names = ascending(count);
    std::shuffle(names.begin(), names.end(), std::mt19937(1));
    return names;
}

/** Every name twice, in descending order: half of the entries are dropped
 *  as repeats. */
std::vector<std::string> repeated(std::size_t count)
{
    auto names = descending(count / 2);
    auto copy = names;
    names.insert(names.end(), copy.begin(), copy.end());
    return names;
}

constexpr int runs = 3;

constexpr Order orders[] = {
    {"ascending", ascending},
    {"descending", descending},
    {"shuffled", shuffled},
    {"each twice", repeated},
};

double decodeSeconds(MessageFactory& factory,
                     const std::vector<std::string>& names)
{
    auto msg = factory.signal("/bench", [&](sd_bus_message* m) {
        built(sd_bus_message_append(m, "s", "xyz.openbmc_project.Bench"),
              "append");
        built(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
        uint64_t value = 0;
        for (const auto& name : names)
        {
            built(sd_bus_message_append(m, "{sv}", name.c_str(), "t", value++),
                  "append");
        }
        built(sd_bus_message_close_container(m), "close");
        built(sd_bus_message_append(m, "as", 0), "append");
    });
    const auto start = std::chrono::steady_clock::now();
    auto decoded = readPropertiesChanged<uint64_t>(msg.get());
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    if (!decoded || (decoded->properties.empty() && !names.empty()))
    {
        std::fprintf(stderr, "nothing decoded\n");
        std::exit(1);
    }
    return took.count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t largest =
        argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    MessageFactory factory;
    std::printf("%-12s", "names");
    for (const auto& order : orders)
    {
        std::printf("%14s", order.name);
    }
    std::printf("   (seconds to decode one signal)\n");
    for (std::size_t count = 1000; count <= largest; count *= 10)
    {
        std::printf("%-12zu", count);
        for (const auto& order : orders)
        {
            const auto names = order.names(count);
            double best = decodeSeconds(factory, names);
            for (int run = 1; run < runs; ++run)
            {
                best = std::min(best, decodeSeconds(factory, names));
            }
            std::printf("%14.4f", best);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
