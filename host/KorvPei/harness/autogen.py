# SPDX-License-Identifier: Apache-2.0
"""Writes AutoGen.h and AutoGen.c for a PEIM from its .inf, as the firmware
build does: the caller GUID from FILE_GUID, the GUID of every PPI the module
lists (looked up in the package declarations it names), and the module
entry list that calls ENTRY_POINT.

Packages are looked for under the workspace folders given; MdePkg is
supplied by the harness's stand-in headers. A PPI that no named package
declares, or a package that cannot be found, is an error, as in the
firmware build.

Usage: autogen.py INF OUTDIR WORKSPACE [WORKSPACE...]
       autogen.py --sources INF   (prints the .c sources the .inf lists)
"""

import os
import re
import sys

STAND_IN_PACKAGES = {"MdePkg/MdePkg.dec"}


def sections(path):
    """{section name: [entry lines]} of an .inf or .dec file."""
    result = {}
    current = None
    with open(path, encoding="ascii") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"\[([^\]]+)\]", line)
            if m:
                current = m.group(1).split(".", 1)[0].strip()
                result.setdefault(current, [])
            elif current is not None:
                result[current].append(line)
    return result


def assignments(entries):
    out = {}
    for e in entries:
        name, sep, value = e.partition("=")
        if sep:
            out[name.strip()] = value.strip()
    return out


def registry_to_c(text):
    """'C56A380C-A7E2-...' -> the C initializer of an EFI_GUID."""
    m = re.fullmatch(r"([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-"
                     r"([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})", text)
    if not m:
        raise SystemExit("not a GUID: " + text)
    tail = m.group(4) + m.group(5)
    data4 = ", ".join("0x" + tail[i:i + 2] for i in range(0, 16, 2))
    return "{{ 0x{}, 0x{}, 0x{}, {{ {} }} }}".format(
        m.group(1), m.group(2), m.group(3), data4)


def find_package(name, workspaces):
    for ws in workspaces:
        path = os.path.join(ws, name)
        if os.path.isfile(path):
            return path
    raise SystemExit("package not found: " + name)


def ppi_guids(inf, workspaces):
    """[(name, C initializer)] of the PPIs the module lists."""
    declared = {}
    for package in inf.get("Packages", []):
        if package in STAND_IN_PACKAGES:
            continue
        dec = sections(find_package(package, workspaces))
        declared.update(assignments(dec.get("Ppis", [])))
    result = []
    for entry in inf.get("Ppis", []):
        name = entry.split()[0]
        if name not in declared:
            raise SystemExit("no package declares " + name)
        result.append((name, declared[name]))
    return result


HEADER = """\
// Generated from {inf} by autogen.py.
#ifndef AUTOGEN_H_
#define AUTOGEN_H_

#include <PiPei.h>

extern EFI_GUID gEfiCallerIdGuid;
extern CHAR8* gEfiCallerBaseName;
{externs}

EFI_STATUS EFIAPI {entry}(IN EFI_PEI_FILE_HANDLE FileHandle,
    IN CONST EFI_PEI_SERVICES** PeiServices);

EFI_STATUS EFIAPI ProcessModuleEntryPointList(
    IN EFI_PEI_FILE_HANDLE FileHandle,
    IN CONST EFI_PEI_SERVICES** PeiServices);

#endif
"""

SOURCE = """\
// Generated from {inf} by autogen.py.
#include "AutoGen.h"

EFI_GUID gEfiCallerIdGuid = {caller};
CHAR8* gEfiCallerBaseName = "{base}";
{definitions}

EFI_STATUS EFIAPI ProcessModuleEntryPointList(
    IN EFI_PEI_FILE_HANDLE FileHandle,
    IN CONST EFI_PEI_SERVICES** PeiServices)
{{
    return {entry}(FileHandle, PeiServices);
}}
"""


def generate(inf_path, outdir, workspaces):
    inf = sections(inf_path)
    defines = assignments(inf.get("Defines", []))
    if defines.get("MODULE_TYPE") != "PEIM":
        raise SystemExit("not a PEIM: " + inf_path)
    entry = defines["ENTRY_POINT"]
    ppis = ppi_guids(inf, workspaces)
    name = os.path.basename(inf_path)
    with open(os.path.join(outdir, "AutoGen.h"), "w") as f:
        f.write(HEADER.format(
            inf=name, entry=entry,
            externs="\n".join("extern EFI_GUID {};".format(n)
                              for n, _ in ppis)))
    with open(os.path.join(outdir, "AutoGen.c"), "w") as f:
        f.write(SOURCE.format(
            inf=name, entry=entry,
            caller=registry_to_c(defines["FILE_GUID"]),
            base=defines["BASE_NAME"],
            definitions="\n".join("EFI_GUID {} = {};".format(n, v)
                                  for n, v in ppis)))


def main(argv):
    if len(argv) == 3 and argv[1] == "--sources":
        inf = sections(argv[2])
        for source in inf.get("Sources", []):
            if source.endswith(".c"):
                print(source)
        return 0
    if len(argv) < 4:
        sys.exit(__doc__)
    generate(argv[1], argv[2], argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
