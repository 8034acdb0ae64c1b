# SPDX-License-Identifier: Apache-2.0
"""What the PEI-phase runs must show: the IPMI requests the BMC receives and
the debug-log lines of ErrorReportTestPei's two rounds, KorvPei's messages
among them.

Each round's lines are compared exactly, from its header line to its
"done" line: nothing else may be printed while the services run.
"""

ERROR_REPORT_PPI_GUID = "A1A42278-17D7-4842-A609-DA906C1F5C90"

OEM = 0x3A  # the BMC's OEM network function

# The second round's five calls as the BMC receives them: network function,
# LUN, command and every data byte. The first round sends nothing.
REQUESTS = [
    # ReportText (1, 2, 3, "abc" and 173 zero bytes)
    (OEM, 0, 0x77, bytes([1, 2, 3]) + b"abc" + bytes(173)),
    # ReportText (0xFF, 0xA0, 0xAA, the bytes 0 to 175)
    (OEM, 0, 0x77, bytes([0xFF, 0xA0, 0xAA]) + bytes(range(176))),
    # ReportFlagClear ()
    (OEM, 0, 0x76, bytes([0x00])),
    # ReportFlagSet ()
    (OEM, 0, 0x76, bytes([0x01])),
    # ReportValue (0x5A)
    (OEM, 0, 0x7A, bytes([0x00, 0x5A])),
]

TEXT_ABC = 'ErrorReportTest: ReportText (1, 2, 3, "abc" and zeros) returned '
TEXT_ALL = ("ErrorReportTest: ReportText (0xFF, 0xA0, 0xAA, bytes 0 to 175) "
            "returned ")
FLAG_CLEAR = "ErrorReportTest: ReportFlagClear () returned "
FLAG_SET = "ErrorReportTest: ReportFlagSet () returned "
VALUE = "ErrorReportTest: ReportValue (0x5A) returned "
# KorvPei's message when a short service fails.
SHORT_FAILED = " Error reporting data"

# No IPMI interface installed: every service fails; only the three short
# ones say so.
NO_IPMI = [
    TEXT_ABC + "Unsupported",
    TEXT_ALL + "Unsupported",
    SHORT_FAILED,
    FLAG_CLEAR + "Unsupported",
    SHORT_FAILED,
    FLAG_SET + "Unsupported",
    SHORT_FAILED,
    VALUE + "Unsupported",
]

# The BMC answers completion code 0 to every command.
ACCEPTED = [
    TEXT_ABC + "Success",
    TEXT_ALL + "Success",
    FLAG_CLEAR + "Success",
    FLAG_SET + "Success",
    VALUE + "Success",
]

# The BMC answers 0xC1 to commands 0x77 and 0x7A, 0 to 0x76.
REFUSED_ANSWERS = {0x77: 0xC1, 0x7A: 0xC1}
REFUSED = [
    TEXT_ABC + "Unsupported",
    TEXT_ALL + "Unsupported",
    FLAG_CLEAR + "Success",
    FLAG_SET + "Success",
    SHORT_FAILED,
    VALUE + "Unsupported",
]


def round_lines(number, ipmi, where, body):
    return ([f"ErrorReportTest: round {number}, IPMI interface {ipmi}, "
             f"ERROR_REPORT_PPI in {where}"] + body +
            [f"ErrorReportTest: round {number} done"])


# Messages that must not appear anywhere in the log: KorvPei's entry-point
# failures, the KCS interface's errors, failed assertions.
ABSENT = [
    "[KorvPeim]",
    "Invalid Ppi descriptor",
    "No additonal space to install KorvPeim module",
    "KcsIpmiPei:",
    "ASSERT",
]

# The runs: the image (KorvPei and its caller dispatched with memory
# installed, or before), the completion codes the BMC answers, and the
# log of the two rounds.
RUNS = [
    {
        "name": "ordinary",
        "image": "ovmf.fd",
        "answers": {},
        "before_memory": False,
        "rounds": round_lines(1, "absent", "permanent memory", NO_IPMI) +
        round_lines(2, "present", "permanent memory", ACCEPTED),
    },
    {
        "name": "failing completion code",
        "image": "ovmf.fd",
        "answers": REFUSED_ANSWERS,
        "before_memory": False,
        "rounds": round_lines(1, "absent", "permanent memory", NO_IPMI) +
        round_lines(2, "present", "permanent memory", REFUSED),
    },
    {
        "name": "before memory",
        "image": "ovmf-early.fd",
        "answers": {},
        "before_memory": True,
        # Found in temporary RAM before memory is installed, and after the
        # PEI core's migration in permanent memory.
        "rounds": round_lines(1, "absent", "temporary RAM", NO_IPMI) +
        round_lines(2, "present", "permanent memory", ACCEPTED),
    },
]
