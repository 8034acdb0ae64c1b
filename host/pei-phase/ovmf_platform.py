#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Adds KorvPei and the two test PEIMs to OVMF's IA32 platform.

    ovmf_platform.py OvmfPkg/OvmfPkgIa32.dsc OvmfPkg/OvmfPkgIa32.fdf

Edits the two files in place, from the copies saved beside them on the
first run (NAME.orig), so a second run gives the same result. Each edit
sits next to a line of the original that must be there exactly once.

The DSC gets the three components and a KORV_PEI_EARLY switch (FALSE
unless given with -D). KorvPei prints at the error level only, so that a
message at another level does not reach the log. The FDF puts the modules
into the PEI firmware volume:

- KORV_PEI_EARLY FALSE: after CpuMpPei, so KorvPei and its caller run with
  memory installed;
- KORV_PEI_EARLY TRUE: KorvPei and its caller before PlatformPei, which
  installs memory: KorvPei's record is allocated in temporary RAM and
  migrates with the PEI core's heap.

The KCS IPMI PEIM comes last in both: the caller's first round runs before
the IPMI interface exists.

Every test run ends in the PEI phase (the error-report PEIM ends QEMU), so
the platform is cut to what that phase runs: the DSC keeps the SEC and PEI
modules and the FDF's DXE firmware volume is left empty. The DXE modules
are most of OVMF, and building them would take most of a cold build.
"""

import os
import shutil
import sys

DSC_DEFINE_AFTER = "  DEFINE SMM_REQUIRE             = FALSE\n"
DSC_DEFINES = "  DEFINE KORV_PEI_EARLY          = FALSE\n"

DSC_COMPONENTS = """
  #
  # KorvPei and the modules that test it in the PEI phase
  #
  KorvPei/KorvPei.inf {
    <PcdsFixedAtBuild>
      gEfiMdePkgTokenSpaceGuid.PcdDebugPrintErrorLevel|0x80000000
  }
  KorvTestPkg/KcsIpmiPei/KcsIpmiPei.inf
  KorvTestPkg/ErrorReportTestPei/ErrorReportTestPei.inf
"""

FDF_EARLY_BEFORE = "INF  OvmfPkg/PlatformPei/PlatformPei.inf\n"
FDF_EARLY = """!if $(KORV_PEI_EARLY) == TRUE
INF  KorvPei/KorvPei.inf
INF  KorvTestPkg/ErrorReportTestPei/ErrorReportTestPei.inf
!endif
"""

FDF_LATE_AFTER = "INF  UefiCpuPkg/CpuMpPei/CpuMpPei.inf\n"
FDF_LATE = """!if $(KORV_PEI_EARLY) != TRUE
INF  KorvPei/KorvPei.inf
INF  KorvTestPkg/ErrorReportTestPei/ErrorReportTestPei.inf
!endif
INF  KorvTestPkg/KcsIpmiPei/KcsIpmiPei.inf
"""


def pristine(path):
    """The original text of a file, saved beside it on the first call, with
    its line ends (EDK II's files end their lines with CR LF)."""
    saved = path + ".orig"
    if not os.path.exists(saved):
        shutil.copyfile(path, saved)
    with open(saved, encoding="utf-8", newline="") as f:
        text = f.read()
    newline = "\r\n" if "\r\n" in text else "\n"
    return text.replace("\r\n", "\n"), newline


def insert(text, anchor, addition, before, where):
    """Puts addition before or after the only line equal to anchor."""
    count = text.count(anchor)
    if count != 1:
        sys.exit(f"ovmf_platform: {where}: {anchor.strip()!r} found "
                 f"{count} times, expected once")
    at = text.index(anchor) + (0 if before else len(anchor))
    return text[:at] + addition + text[at:]


DSC_DXE_FROM = "  #\n  # DXE Phase modules\n"
FDF_DXEFV = "[FV.DXEFV]\n"
FDF_AFTER_DXEFV = "[FV.FVMAIN_COMPACT]\n"


# The settings of packages only DXE modules use: EDK II refuses a PCD of
# a package that no module of the build declares.
DXE_ONLY_SETTINGS = (
    "gEfiNetworkPkgTokenSpaceGuid",
    "gEfiShellPkgTokenSpaceGuid",
    "gEfiSourceLevelDebugPkgTokenSpaceGuid",
    "gEmbeddedTokenSpaceGuid",
    "!include NetworkPkg/NetworkPcds.dsc.inc",
)


def without_dxe_modules(text, where):
    """The DSC without the DXE phase's components, which run from the
    [Components] section's DXE comment to its end (the file's), and
    without the settings of the packages only they use."""
    if text.count(DSC_DXE_FROM) != 1:
        sys.exit(f"ovmf_platform: {where}: the DXE phase's components not "
                 "found once")
    text = text[:text.index(DSC_DXE_FROM)]
    return "".join(line for line in text.splitlines(keepends=True)
                   if not any(name in line for name in DXE_ONLY_SETTINGS))


def with_empty_dxe_volume(text, where):
    """The FDF with the DXE firmware volume's attributes (its first
    paragraph) and none of its files."""
    start = text.find(FDF_DXEFV)
    end = text.find(FDF_AFTER_DXEFV)
    if start < 0 or end < start or text.count(FDF_DXEFV) != 1:
        sys.exit(f"ovmf_platform: {where}: the DXE volume is not followed "
                 "by the compact one")
    attributes = text.index("\n\n", start) + 2
    return text[:attributes] + text[end:]


def write(path, text, newline):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text.replace("\n", newline))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    dsc, fdf = sys.argv[1], sys.argv[2]

    text, newline = pristine(dsc)
    text = insert(text, DSC_DEFINE_AFTER, DSC_DEFINES, False, dsc)
    # [Components] is the DSC's last section.
    if text.rfind("\n[") != text.find("\n[Components]"):
        sys.exit(f"ovmf_platform: {dsc}: [Components] is not the last "
                 "section")
    text = without_dxe_modules(text, dsc)
    write(dsc, text.rstrip("\n") + "\n" + DSC_COMPONENTS, newline)

    text, newline = pristine(fdf)
    text = with_empty_dxe_volume(text, fdf)
    text = insert(text, FDF_EARLY_BEFORE, FDF_EARLY, True, fdf)
    text = insert(text, FDF_LATE_AFTER, FDF_LATE, False, fdf)
    write(fdf, text, newline)


if __name__ == "__main__":
    main()
