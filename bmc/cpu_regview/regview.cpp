// SPDX-License-Identifier: Apache-2.0
#include "regview.hpp"

#include "number.hpp"
#include "report.hpp"

#include <climits>
#include <unistd.h>

namespace korv::regview
{

namespace
{

constexpr const char* optionString = "p:Ahmrs";

constexpr const char* usageText =
    "Usage: %s [-h] [-p pecinr] [-m] [-r] [-A]\n"
    "  Dump Xeon MSR and Peci related registers\n"
    "    -h             : display this help message\n"
    "    -p pecinr      : display informations for peci bus number pecinr\n"
    "    -m             : dump MSR\n"
    "    -r             : dump various Peci related Xeon registers\n"
    "    -A             : continue after a -r register error\n";

constexpr const char* devicePathFormat = "/dev/peci-%d";

struct Settings
{
    unsigned bus = 0;
    bool listing = false;
    bool dump = false;
    bool showRejected = false;
    bool help = false;
};

void printUsage(const Console& con, const char* invocation)
{
    std::fprintf(con.out, usageText, invocation);
}

/** Reports the first word the parser left, shows the usage where it was
 *  asked for, and gives the failure status. */
int errorExit(int argc, char* argv[], const Settings& settings,
              const Console& con)
{
    if (optind < argc)
    {
        std::fprintf(con.err, "unknown argument: %s\n", argv[optind]);
    }
    if (settings.help || argc <= 1)
    {
        printUsage(con, argv[0]);
    }
    return -1;
}

/** Parses the options into settings; false after reporting an error. */
bool parseOptions(int argc, char* argv[], Settings& settings,
                  const Console& con)
{
    opterr = 0;
    int option = 0;
    while ((option = getopt(argc, argv, optionString)) != -1)
    {
        switch (option)
        {
            case 'p':
                if (!parseBusNumber(optarg, settings.bus))
                {
                    std::fprintf(con.err,
                                 "bad value for option -p: \"%s\" is not a "
                                 "bus number\n",
                                 optarg);
                    return false;
                }
                break;
            case 'A':
                settings.showRejected = true;
                break;
            case 'h':
                settings.help = true;
                break;
            case 'm':
                settings.dump = true;
                break;
            case 'r':
            case 's':
                settings.listing = true;
                break;
            default:
                // An unknown option, or -p without its argument.
                std::fprintf(con.err, "unknown option -%c\n", optopt);
                return false;
        }
    }
    return true;
}

/** Probes the processor and runs the reports asked for; the status is the
 *  last report's. */
int runReports(PeciPort& port, const Console& con, const Settings& settings)
{
    dibReport(port, con);
    const unsigned threads = threadCount(port, con);
    int status = 0;
    if (settings.listing)
    {
        status = registerListing(port, con, settings.showRejected);
    }
    if (settings.dump)
    {
        status = msrDump(port, con, threads);
    }
    return status;
}

} // namespace

bool parseBusNumber(const char* text, unsigned& bus)
{
    // Digits only, decimal or after "0x" hexadecimal; at most INT_MAX, as
    // the path is built with a signed number and larger values would name
    // a different device.
    constexpr korv::common::NumberRules rules{.hexPrefix = true};
    auto value =
        korv::common::parseNumber<unsigned>(text, rules, 0U, unsigned{INT_MAX});
    if (!value)
    {
        return false;
    }
    bus = *value;
    return true;
}

int cpuRegview(int argc, char* argv[], PeciPort& port, const Console& con)
{
    Settings settings;
    if (!parseOptions(argc, argv, settings, con) || optind < argc)
    {
        return errorExit(argc, argv, settings, con);
    }
    if (settings.help || argc <= 1)
    {
        printUsage(con, argv[0]);
    }
    if (!settings.listing && !settings.dump)
    {
        return -1;
    }

    char path[128];
    std::snprintf(path, sizeof(path), devicePathFormat,
                  static_cast<int>(settings.bus));
    if (!port.open(path))
    {
        std::fprintf(con.err, "cannot open %s\n", path);
        return -1;
    }
    const int status = runReports(port, con, settings);
    port.close();
    return status;
}

} // namespace korv::regview
