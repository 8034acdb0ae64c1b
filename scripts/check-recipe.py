# SPDX-License-Identifier: Apache-2.0
"""Checks the layer's recipe against the project, without bitbake.

Reads the recipe and the layer configuration with a small parser of
BitBake assignments (=, ?=, ??=, :=, +=, =+, .=, =., :append, :prepend,
:remove, line continuations, inherit, ${@...} inline Python, anonymous
Python functions, which it runs as BitBake does at the end of parsing),
installs a build made with the tests disabled into a scratch folder and
checks:

- the variables a recipe of this layer needs are set, with only OE-core
  classes inherited and nothing fetched from the network;
- the recipe parses in both places a layer lives: inside this repository,
  where it builds the repository, and copied alone (into a machine layer),
  where it is skipped (never failing the parse of the whole build) with a
  message that names the bbappend to write, SRC_URI and SRCREV, until a
  bbappend with those two makes it build again;
- LIC_FILES_CHKSUM's md5 is the md5 of the named licence file;
- the SYSTEMD_SERVICE names are the units meson installs, each in the
  package of the program it starts, and every daemon package enabled;
- the packages' FILES cover every installed file, no file is in two
  packages and no entry names a file that is not installed;
- DEPENDS names exactly the recipes the build needs (meson's dependencies
  and the shared libraries the installed programs load).

    check-recipe.py --build BUILD [--recipe BB] [--layer-conf CONF]

BUILD is configured with -Dtests=disabled and --prefix=/usr (an OE build's
prefix). Prints what it checked; exits 1 with one line per mistake.
"""

import argparse
import fnmatch
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECIPE = os.path.join(TOP, "meta-korv/recipes-phosphor/korv/korv-platform_git.bb")
LAYER_CONF = os.path.join(TOP, "meta-korv/conf/layer.conf")

# OE-core's standard folders (bitbake.conf, without usrmerge) and the other
# standard variables a recipe may refer to without setting them.
OE_DEFAULTS = {
    "prefix": "/usr",
    "exec_prefix": "/usr",
    "base_prefix": "",
    "root_prefix": "",
    "base_bindir": "/bin",
    "base_sbindir": "/sbin",
    "base_libdir": "/lib",
    "nonarch_base_libdir": "/lib",
    "bindir": "/usr/bin",
    "sbindir": "/usr/sbin",
    "libdir": "/usr/lib",
    "libexecdir": "/usr/libexec",
    "nonarch_libdir": "/usr/lib",
    "datadir": "/usr/share",
    "sysconfdir": "/etc",
    "localstatedir": "/var",
    "includedir": "/usr/include",
    "docdir": "/usr/share/doc",
    "mandir": "/usr/share/man",
    "systemd_unitdir": "/lib/systemd",
    "systemd_system_unitdir": "/lib/systemd/system",
    "systemd_user_unitdir": "/usr/lib/systemd/user",
    "WORKDIR": "/work",
    "AUTOREV": "AUTOINC",
    "PACKAGE_BEFORE_PN": "",
    "PACKAGES": "${PN}-src ${PN}-dbg ${PN}-staticdev ${PN}-dev ${PN}-doc "
    "${PN}-locale ${PACKAGE_BEFORE_PN} ${PN}",
}

REQUIRED = [
    "SUMMARY",
    "LICENSE",
    "LIC_FILES_CHKSUM",
    "SRC_URI",
    "SRCREV",
    "PV",
    "S",
    "DEPENDS",
    "EXTRA_OEMESON",
    "PACKAGES",
    "SYSTEMD_PACKAGES",
]
REQUIRED_CLASSES = {"meson", "pkgconfig", "systemd"}
# Classes of OE-core a recipe of this kind may use; a class of our own would
# not exist in an image build.
OE_CORE_CLASSES = REQUIRED_CLASSES | {"useradd", "update-rc.d"}
LICENSE_ID = "Apache-2.0"

# meson's dependency names and shared-library sonames, and the OE recipe
# that provides each; None for what the toolchain provides.
MESON_DEP_RECIPES = {
    "libsystemd": "systemd",
    "systemd": "systemd",
    "udev": "systemd",
    "dbus-1": "dbus",
    "boost": "boost",
    "threads": None,
    "dl": None,
}
SONAME_RECIPES = {
    "libsystemd.so.0": "systemd",
    "libi2c.so.0": "i2c-tools",
    "libc.so.6": None,
    "libm.so.6": None,
    "libstdc++.so.6": None,
    "libgcc_s.so.1": None,
    "libpthread.so.0": None,
    "libdl.so.2": None,
    "ld-linux-x86-64.so.2": None,
    "ld-linux-armhf.so.3": None,
}

# What each program starts at run time that the image must provide through
# this recipe's runtime dependencies (commands left to the image excluded).
RUNTIME_COMMANDS = {
    "policy_agent": {"iptables", "systemd"},
}

ASSIGN = re.compile(
    r"^(?P<export>export\s+)?(?P<name>[A-Za-z0-9_${}.+\-/:@]+)"
    r"(?:\[(?P<flag>[A-Za-z0-9_\-.]+)\])?"
    r"\s*(?P<op>\?\?=|\?=|:=|\+=|=\+|\.=|=\.|=)\s*"
    r'(?P<quote>["\'])(?P<value>.*)(?P=quote)\s*$',
    re.S,
)
REF = re.compile(r"\$\{([A-Za-z0-9_:\-]+)\}")
# BitBake's own pattern of inline Python, ${@...}.
INLINE_PYTHON = re.compile(r"\$\{@(?:\{.*?\}|.)+?\}")
# The first line of an anonymous Python function; its body runs to a line
# that is a lone "}".
ANONYMOUS = re.compile(r"^python\s+(?:__anonymous\s*)?\(\s*\)\s*\{\s*$")
FUNCTION = re.compile(r"^(?:(?:python|fakeroot)\s+)*(?:[A-Za-z0-9_\-:]+\s*)?"
                      r"\(\s*\)\s*\{\s*$")


class RecipeError(Exception):
    pass


class SkipRecipe(Exception):
    """BitBake's bb.parse.SkipRecipe: the recipe is left out of the build,
    with its message, and the parse of the other recipes goes on."""


# What a recipe's Python sees of the bb module.
BB_MODULE = types.SimpleNamespace(
    parse=types.SimpleNamespace(SkipRecipe=SkipRecipe))


class DataStore:
    """The part of BitBake's datastore (d) a recipe's Python uses."""

    def __init__(self, bbfile):
        self.bbfile = bbfile

    def getVar(self, name, expand=True):  # noqa: N802 (BitBake's name)
        return self.bbfile.get(name) if expand else self.bbfile.raw(name)

    def expand(self, text):
        return self.bbfile.expand(text)


class BitBakeFile:
    """The assignments of one BitBake file, in order, as BitBake applies
    them: plain operators at once, :append/:prepend/:remove on reading."""

    def __init__(self, text, name_defaults=None):
        self.values = {}
        self.appends = {}
        self.removes = {}
        self.flags = {}
        self.inherits = []
        self.directives = []
        self.anonymous = []  # (line number, body) of each anonymous function
        self.base = dict(name_defaults or {})
        self.feed(text)

    def feed(self, text):
        """Parses more text into this file, as BitBake parses a bbappend
        after its recipe."""
        for number, line, body in self._logical_lines(text):
            self._parse(number, line, body)

    @staticmethod
    def _logical_lines(text):
        """(line number, logical line, body): body is the lines of a
        function that the line opens, None for other lines."""
        lines = text.split("\n")
        pending, start, index = "", 0, 0
        while index < len(lines):
            number, raw = index + 1, lines[index]
            index += 1
            if not pending:
                start = number
                if raw.lstrip().startswith("#") or not raw.strip():
                    continue
                if FUNCTION.match(raw.strip()):
                    body = []
                    while index < len(lines) and lines[index].rstrip() != "}":
                        body.append(lines[index])
                        index += 1
                    if index == len(lines):
                        raise RecipeError(f"line {start}: function runs past "
                                          "the end")
                    index += 1
                    yield start, raw, body
                    continue
            if raw.endswith("\\"):
                pending += raw[:-1]
                continue
            yield start, pending + raw, None
            pending = ""
        if pending:
            raise RecipeError(f"line {start}: continuation runs past the end")

    def _parse(self, number, line, body=None):
        stripped = line.strip()
        words = stripped.split()
        if body is not None and ANONYMOUS.match(stripped):
            self.anonymous.append((number, "\n".join(body)))
            return
        if words[0] == "inherit":
            self.inherits += words[1:]
            return
        if body is not None or words[0] in (
                "require", "include", "include_all", "addtask", "python",
                "def", "EXPORT_FUNCTIONS") or stripped.endswith("{"):
            self.directives.append((number, words[0]))
            return
        m = ASSIGN.match(stripped)
        if not m:
            raise RecipeError(f"line {number}: not a BitBake assignment: "
                              f"{stripped[:60]}")
        name = self.expand(m["name"])
        value, op = m["value"], m["op"]
        if m["flag"]:
            self.flags[(name, m["flag"])] = value
            return
        for suffix, store in ((":append", "a"), (":prepend", "p"),
                              (":remove", "r")):
            if name.endswith(suffix) or f"{suffix}:" in name:
                base = name.replace(suffix, "", 1)
                if op != "=":
                    raise RecipeError(f"line {number}: {suffix} with {op}")
                if store == "r":
                    self.removes.setdefault(base, []).append(value)
                else:
                    self.appends.setdefault(base, []).append((store, value))
                return
        old = self.values.get(name, self.base.get(name))
        if op == "=":
            self.values[name] = value
        elif op == ":=":
            self.values[name] = self.expand(value)
        elif op in ("?=", "??="):
            if old is None:
                self.values[name] = value
        elif op == "+=":
            self.values[name] = value if old is None else f"{old} {value}"
        elif op == "=+":
            self.values[name] = value if old is None else f"{value} {old}"
        elif op == ".=":
            self.values[name] = (old or "") + value
        elif op == "=.":
            self.values[name] = value + (old or "")

    def raw(self, name):
        """The value with its appends, unexpanded; None when unset."""
        if name not in self.values and name not in self.appends:
            return self.base.get(name)
        value = self.values.get(name, self.base.get(name, ""))
        for kind, extra in self.appends.get(name, []):
            value = value + extra if kind == "a" else extra + value
        return value

    def get(self, name, depth=0):
        """The value as BitBake reads it: expanded, then :remove applied
        to its words."""
        value = self.raw(name)
        if value is None:
            return None
        value = self.expand(value, depth)
        drop = set()
        for gone in self.removes.get(name, []):
            drop |= set(self.expand(gone, depth).split())
        if drop:
            value = " ".join(w for w in value.split() if w not in drop)
        return value

    def words(self, name):
        return (self.get(name) or "").split()

    def expand(self, text, depth=0):
        if depth > 20:
            raise RecipeError(f"expansion does not end: {text[:60]}")

        def one(m):
            value = self.get(m[1], depth + 1)
            if value is None:
                raise RecipeError(f"${{{m[1]}}} is not set")
            return value

        def python(m):
            try:
                return str(eval(m[0][3:-1], {"d": DataStore(self), "os": os,
                                            "bb": BB_MODULE}))
            except Exception as e:
                raise RecipeError(f"{m[0]} fails: {e!r}")

        # As BitBake does: references first, then inline Python, until
        # nothing changes.
        while "${" in text:
            expanded = INLINE_PYTHON.sub(python, REF.sub(one, text))
            if expanded == text:
                break
            text = expanded
        return text

    def run_anonymous(self):
        """Runs the anonymous Python functions in order, as BitBake does
        once the recipe and its bbappends are parsed. Yields the message of
        a SkipRecipe raised, or None; any other exception is a parse error
        that would stop the whole build, and is raised as RecipeError."""
        for number, body in self.anonymous:
            source = "def anonymous(d):\n" + body + "\n    pass\n"
            scope = {"bb": BB_MODULE, "os": os}
            try:
                exec(compile(source, f"anonymous Python at line {number}",
                             "exec"), scope)
                scope["anonymous"](DataStore(self))
            except SkipRecipe as skip:
                return str(skip)
            except Exception as e:
                raise RecipeError(f"line {number}: the anonymous Python "
                                  f"fails: {e!r}")
        return None

    def undefined_references(self):
        """Names used as ${NAME} that nothing sets: a typo, or a variable
        that only a class of our own would set."""
        missing = set()
        texts = list(self.values.values()) + list(self.values.keys())
        texts += [v for parts in self.appends.values() for _, v in parts]
        for text in texts:
            for ref in REF.findall(text):
                if self.raw(ref) is None:
                    missing.add(ref)
        return sorted(missing)


def load(path, defaults):
    with open(path) as f:
        return BitBakeFile(f.read(), defaults)


def recipe_defaults(recipe_path):
    name = os.path.basename(recipe_path)
    pn, _, pv = os.path.splitext(name)[0].partition("_")
    return dict(OE_DEFAULTS, PN=pn, BPN=pn, PV=pv or "1.0",
                FILE_DIRNAME=os.path.dirname(os.path.abspath(recipe_path)))


class BuildFacts:
    """What a build installs and needs, in the terms the checks use."""

    def __init__(self, installed, units, needs, unknown=()):
        self.installed = set(installed)  # absolute paths on the target
        self.units = dict(units)  # unit name -> program path it starts
        self.needs = set(needs)  # recipes the build needs
        self.unknown = list(unknown)  # dependencies with no known recipe


def meson_json(build, what):
    out = subprocess.run(["meson", "introspect", build, what], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def needed_sonames(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True,
                         text=True)
    if out.returncode != 0:
        return []
    return re.findall(r"\(NEEDED\).*\[(.+)\]", out.stdout)


def facts_from_build(build):
    installed, units, needs, unknown = set(), {}, set(), []
    introspected = set(meson_json(build, "--installed").values())
    with tempfile.TemporaryDirectory() as dest:
        subprocess.run(["meson", "install", "-C", build, "--destdir", dest,
                        "--quiet", "--no-rebuild"], check=True)
        for root, _, files in os.walk(dest):
            for name in files:
                full = os.path.join(root, name)
                path = "/" + os.path.relpath(full, dest)
                installed.add(path)
                if name.endswith(".service"):
                    with open(full) as f:
                        m = re.search(r"^ExecStart=(\S+)", f.read(), re.M)
                    units[name] = m[1] if m else None
                for soname in needed_sonames(full):
                    if soname not in SONAME_RECIPES:
                        unknown.append(f"{path} loads {soname}")
                    elif SONAME_RECIPES[soname]:
                        needs.add(SONAME_RECIPES[soname])
    if introspected != installed:
        unknown.append("meson introspect --installed and the installed tree "
                       f"differ: {sorted(introspected ^ installed)}")
    for dep in meson_json(build, "--dependencies"):
        name = dep["name"]
        if name not in MESON_DEP_RECIPES:
            unknown.append(f"meson dependency {name}")
        elif MESON_DEP_RECIPES[name]:
            needs.add(MESON_DEP_RECIPES[name])
    return BuildFacts(installed, units, needs, unknown)


def check_required(bb, errors):
    for name in REQUIRED:
        if not bb.get(name):
            errors.append(f"{name} is not set")
    if bb.get("LICENSE") != LICENSE_ID:
        errors.append(f"LICENSE is {bb.get('LICENSE')!r}, not {LICENSE_ID}")
    missing = REQUIRED_CLASSES - set(bb.inherits)
    if missing:
        errors.append(f"does not inherit {' '.join(sorted(missing))}")
    foreign = set(bb.inherits) - OE_CORE_CLASSES
    if foreign:
        errors.append(f"inherits classes OE-core lacks: "
                      f"{' '.join(sorted(foreign))}")
    for number, word in bb.directives:
        errors.append(f"line {number}: {word}: the recipe stands alone "
                      "(no includes, tasks or Python functions other than "
                      "anonymous ones)")
    if "-Dtests=disabled" not in bb.words("EXTRA_OEMESON"):
        errors.append("EXTRA_OEMESON does not turn the tests off "
                      "(-Dtests=disabled)")


def check_fetch(bb, errors):
    """Nothing may need the network at parse time: a floating revision is
    only allowed on a repository on the build machine."""
    uri = bb.raw("SRC_URI") or ""
    if not uri.startswith("git://"):
        errors.append("SRC_URI does not fetch a git repository")
    params = dict(p.partition("=")[::2] for p in uri.split(";")[1:])
    if "branch" not in params and params.get("nobranch") != "1":
        errors.append("SRC_URI names no branch")
    srcrev = bb.raw("SRCREV") or ""
    local = params.get("protocol") == "file"
    if not re.fullmatch(r"[0-9a-f]{40}", srcrev) and not (
            local and srcrev == "${AUTOREV}"):
        errors.append("SRCREV must be a full commit id, or ${AUTOREV} on a "
                      "repository fetched with protocol=file")


# The bbappend a release build writes for a copied recipe: a mirror and a
# fixed commit.
RELEASE_APPEND = (
    'SRC_URI = "git://git.example.org/korv-platform.git;protocol=https;'
    'branch=main"\n'
    'SRCREV = "0123456789abcdef0123456789abcdef01234567"\n')


def check_placement(recipe_path, conf_path, errors):
    """The recipe parses wherever its layer lives: in its repository it is
    not skipped; its layer copied alone, or into another project's git
    repository, it is skipped (BitBake goes on with the other recipes) with
    a message that names the bbappend to write, SRC_URI and SRCREV; and
    with such a bbappend it is not skipped and fetches only a fixed
    commit."""
    skipped = load(recipe_path, recipe_defaults(recipe_path)).run_anonymous()
    if skipped is not None:
        errors.append(f"in its repository the recipe is skipped: {skipped}")
    layer = os.path.dirname(os.path.dirname(os.path.abspath(conf_path)))
    inside = os.path.relpath(os.path.abspath(recipe_path), layer)
    if inside.startswith(".."):
        return  # check_layer reports a recipe outside its layer
    for where, make_home in PLACEMENTS:
        with tempfile.TemporaryDirectory() as elsewhere:
            home = make_home(elsewhere)
            copy = os.path.join(home, os.path.basename(layer))
            shutil.copytree(layer, copy)
            check_copied(os.path.join(copy, inside), recipe_path, where,
                         errors)


def plain_folder(elsewhere):
    return elsewhere


def other_repository(elsewhere):
    """A machine layer's own git repository, with a branch main and a
    meson.build of another project: the recipe finds a repository where it
    looks, but not this project."""
    home = os.path.join(elsewhere, "meta-machine")
    os.makedirs(home)
    with open(os.path.join(home, "meson.build"), "w") as f:
        f.write("project('machine-tools', 'c')\n")
    git = ["git", "-C", home, "-c", "user.name=check", "-c",
           "user.email=check@localhost"]
    for args in (["init", "-q", "-b", "main"], ["add", "meson.build"],
                 ["commit", "-q", "-m", "machine layer"]):
        subprocess.run(git + args, check=True)
    return home


# Where a copy of the layer is tried, and how the errors name it.
PLACEMENTS = [
    ("copied alone", plain_folder),
    ("copied into another project's repository", other_repository),
]


def check_copied(copied, recipe_path, where, errors):
    """A copy of the recipe away from its repository: skipped, naming the
    bbappend to write, and not skipped once that bbappend is there."""
    alone = load(copied, recipe_defaults(copied))
    skipped = alone.run_anonymous()
    if skipped is None:
        errors.append(f"{where}, the recipe is not skipped: its fetch would "
                      "fail and stop the parse of the whole build")
    else:
        wanted = [os.path.basename(recipe_path) + "append", "SRC_URI",
                  "SRCREV"]
        missing = [w for w in wanted if w not in skipped]
        if missing:
            errors.append(f"{where}, the recipe is skipped without naming "
                          f"{', '.join(missing)}: {skipped}")
    alone.feed(RELEASE_APPEND)
    if alone.run_anonymous() is not None:
        errors.append(f"{where} with a bbappend that sets SRC_URI and "
                      "SRCREV, the recipe is still skipped")
    fetch_errors = []
    check_fetch(alone, fetch_errors)
    errors.extend(f"{where} with a bbappend: {e}" for e in fetch_errors)


def check_license(bb, source, errors):
    entries = bb.words("LIC_FILES_CHKSUM")
    if not entries:
        return
    for entry in entries:
        url, *params = entry.split(";")
        params = dict(p.partition("=")[::2] for p in params)
        if not url.startswith("file://") or set(params) != {"md5"}:
            errors.append(f"LIC_FILES_CHKSUM entry not understood: {entry}")
            continue
        path = os.path.join(source, url[len("file://"):])
        try:
            with open(path, "rb") as f:
                md5 = hashlib.md5(f.read()).hexdigest()
        except OSError:
            errors.append(f"LIC_FILES_CHKSUM names a missing file: {url}")
            continue
        if md5 != params["md5"]:
            errors.append(f"LIC_FILES_CHKSUM md5 of {url} is "
                          f"{params['md5']}, the file's is {md5}")


def package_files(bb, errors):
    """FILES of each package in PACKAGES that sets them, in package order."""
    packages = bb.words("PACKAGES")
    if len(set(packages)) != len(packages):
        errors.append("PACKAGES lists a package twice")
    return {pkg: bb.words(f"FILES:{pkg}") for pkg in packages
            if bb.raw(f"FILES:{pkg}") is not None}


def matches(pattern, path):
    return (fnmatch.fnmatchcase(path, pattern) or
            path.startswith(pattern.rstrip("/") + "/"))


def check_files(files, facts, errors):
    owner = {}
    for path in sorted(facts.installed):
        holders = [p for p, pats in files.items()
                   if any(matches(pat, path) for pat in pats)]
        if not holders:
            errors.append(f"{path} is installed but in no package's FILES")
        elif len(holders) > 1:
            errors.append(f"{path} is in the FILES of {', '.join(holders)}")
        else:
            owner[path] = holders[0]
    for pkg, pats in files.items():
        for pat in pats:
            if not any(matches(pat, p) for p in facts.installed):
                errors.append(f"FILES:{pkg} names {pat}, which the build "
                              "does not install")
        programs = [p for p, o in owner.items()
                    if o == pkg and p.startswith(OE_DEFAULTS["bindir"] + "/")]
        if len(programs) > 1:
            errors.append(f"{pkg} holds more than one program: "
                          f"{' '.join(programs)}")
    return owner


def check_units(bb, owner, facts, errors):
    packages = bb.words("PACKAGES")
    declared = {}
    for pkg in bb.words("SYSTEMD_PACKAGES"):
        if pkg not in packages:
            errors.append(f"SYSTEMD_PACKAGES names {pkg}, not in PACKAGES")
        services = bb.words(f"SYSTEMD_SERVICE:{pkg}")
        if not services:
            errors.append(f"SYSTEMD_SERVICE:{pkg} is not set")
        enable = bb.get(f"SYSTEMD_AUTO_ENABLE:{pkg}") or \
            bb.get("SYSTEMD_AUTO_ENABLE")
        if enable != "enable":
            errors.append(f"SYSTEMD_AUTO_ENABLE:{pkg} is not enable")
        for service in services:
            declared[service] = pkg
    installed = set(facts.units)
    for unit in sorted(installed - set(declared)):
        errors.append(f"meson installs {unit}, no SYSTEMD_SERVICE names it")
    for unit in sorted(set(declared) - installed):
        errors.append(f"SYSTEMD_SERVICE names {unit}, meson does not "
                      "install it")
    unitdir = OE_DEFAULTS["systemd_system_unitdir"]
    for unit in sorted(installed & set(declared)):
        pkg = declared[unit]
        if owner.get(f"{unitdir}/{unit}") != pkg:
            errors.append(f"{unit} is not in the FILES of {pkg}")
        program = facts.units[unit]
        if owner.get(program) != pkg:
            errors.append(f"{unit} starts {program}, which {pkg} does not "
                          "hold")


def check_depends(bb, facts, errors):
    errors.extend(f"no recipe known for {u}" for u in facts.unknown)
    depends = set(bb.words("DEPENDS"))
    for name in sorted(facts.needs - depends):
        errors.append(f"DEPENDS lacks {name}, which the build needs")
    for name in sorted(depends - facts.needs):
        errors.append(f"DEPENDS has {name}, which the build does not need")


def check_rdepends(bb, owner, errors):
    bindir = OE_DEFAULTS["bindir"]
    for program, wanted in RUNTIME_COMMANDS.items():
        pkg = owner.get(f"{bindir}/{program}")
        if pkg is None:
            continue
        lacking = wanted - set(bb.words(f"RDEPENDS:{pkg}"))
        if lacking:
            errors.append(f"RDEPENDS:{pkg} lacks {' '.join(sorted(lacking))}"
                          f", which {program} runs")


def check_layer(conf, recipe_path, errors):
    collections = conf.words("BBFILE_COLLECTIONS")
    if len(collections) != 1:
        errors.append("layer.conf: BBFILE_COLLECTIONS should name one layer")
        return
    name = collections[0]
    if "scarthgap" not in conf.words(f"LAYERSERIES_COMPAT_{name}"):
        errors.append("layer.conf: not compatible with scarthgap")
    for var in (f"BBFILE_PATTERN_{name}", f"BBFILE_PRIORITY_{name}"):
        if not conf.get(var):
            errors.append(f"layer.conf: {var} is not set")
    recipe = os.path.abspath(recipe_path)
    if not any(recipe in map(os.path.abspath, glob.glob(g))
               for g in conf.words("BBFILES")):
        errors.append("layer.conf: BBFILES does not match the recipe")


def check(recipe_path, conf_path, source, facts):
    """All the checks; the list of mistakes found."""
    errors = []
    try:
        bb = load(recipe_path, recipe_defaults(recipe_path))
        conf_dir = os.path.dirname(os.path.dirname(os.path.abspath(conf_path)))
        conf = load(conf_path, {"LAYERDIR": conf_dir})
    except RecipeError as e:
        return [str(e)]
    undefined = bb.undefined_references() + conf.undefined_references()
    if undefined:
        return [f"${{{ref}}} is used but neither set here nor a standard "
                "variable" for ref in undefined]
    try:
        check_required(bb, errors)
        check_fetch(bb, errors)
        check_placement(recipe_path, conf_path, errors)
        check_license(bb, source, errors)
        files = package_files(bb, errors)
        owner = check_files(files, facts, errors)
        check_units(bb, owner, facts, errors)
        check_depends(bb, facts, errors)
        check_rdepends(bb, owner, errors)
        check_layer(conf, recipe_path, errors)
    except RecipeError as e:
        errors.append(str(e))
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--recipe", default=RECIPE)
    parser.add_argument("--layer-conf", default=LAYER_CONF)
    parser.add_argument("--source", default=TOP)
    args = parser.parse_args()

    facts = facts_from_build(args.build)
    errors = check(args.recipe, args.layer_conf, args.source, facts)
    for e in errors:
        print(f"{os.path.relpath(args.recipe, TOP)}: {e}")
    if errors:
        return 1
    print(f"recipe: {len(facts.installed)} installed files in their "
          f"packages, units {' '.join(sorted(facts.units))}, DEPENDS "
          f"{' '.join(sorted(facts.needs))}; builds in its repository, "
          "skipped when copied alone until a bbappend names the source")
    return 0


if __name__ == "__main__":
    sys.exit(main())
