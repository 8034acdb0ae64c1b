# SPDX-License-Identifier: Apache-2.0
"""KorvPei in the host firmware's PEI phase, run on the host harness.

The PEI core dispatches the module, a platform PEIM finds ERROR_REPORT_PPI
and reports a memory error through its four services; every request that
reaches the platform's IPMI interface is shown as the BMC receives it.
"""

import subprocess

import show
import vbmc

TITLE = "KorvPei: host error reports sent to the BMC over IPMI"

RUNS = [
    ("boot", "the BMC is reachable: a memory error is reported"),
    ("bmc-error", "the IPMI interface fails every command"),
    ("no-ipmi", "early PEI: the IPMI interface PPI is not installed yet"),
    ("no-pool", "the PEI memory pool is exhausted when KorvPei runs"),
]


def run(board):
    program = vbmc.built("host/KorvPei/harness/korvpei_pei_run")
    for scenario, title in RUNS:
        show.step(title)
        result = subprocess.run([program, scenario], capture_output=True,
                                text=True, timeout=30)
        show.lines(result.stdout)
        if result.returncode != 0:
            show.lines("(run ended with status {}: {})".format(
                result.returncode, result.stderr.strip()))
