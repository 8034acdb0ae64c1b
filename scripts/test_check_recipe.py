# SPDX-License-Identifier: Apache-2.0
"""The recipe checker (check-recipe.py) on small fixtures: the BitBake
assignment parser, a good two-program recipe that passes (in its
repository, and skipped with what to write when its layer is copied
alone), and one mistake at a time that each must be reported."""

import hashlib
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "check_recipe", os.path.join(HERE, "check-recipe.py"))
cr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cr)

LICENSE_TEXT = b"fixture licence text\n"
MD5 = hashlib.md5(LICENSE_TEXT).hexdigest()

GOOD_RECIPE = r'''# fixture
SUMMARY = "two programs"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=@MD5@"
FIX_REPO = "${@os.path.normpath(d.getVar('FILE_DIRNAME') + '/../../..')}"
SRC_URI = "git://${FIX_REPO};protocol=file;branch=main"
SRCREV = "${AUTOREV}"
PV = "1.0+git"
S = "${WORKDIR}/git"

inherit meson pkgconfig systemd

DEPENDS = "systemd \
           i2c-tools"
EXTRA_OEMESON = "-Dtests=disabled"

PACKAGES =+ "${PN}-daemon ${PN}-tool"
FILES:${PN} = ""
FILES:${PN}-daemon = "${bindir}/policy_agent \
                      ${systemd_system_unitdir}/policy_agent.service"
FILES:${PN}-tool = "${bindir}/regulator_tool"

SYSTEMD_PACKAGES = "${PN}-daemon"
SYSTEMD_SERVICE:${PN}-daemon = "policy_agent.service"
SYSTEMD_AUTO_ENABLE:${PN}-daemon = "enable"
RDEPENDS:${PN}-daemon = "iptables systemd"

python __anonymous () {
    import os
    repository = d.getVar('FIX_REPO')
    if d.getVar('SRC_URI') != 'git://%s;protocol=file;branch=main' % repository:
        return
    if not os.path.isfile(os.path.join(repository, 'LICENSE')):
        raise bb.parse.SkipRecipe('no repository at %s: write '
                                  'fix_git.bbappend with SRC_URI and SRCREV'
                                  % repository)
}
'''.replace("@MD5@", MD5)

GOOD_CONF = r'''BBPATH .= ":${LAYERDIR}"
BBFILES += "${LAYERDIR}/recipes-*/*/*.bb \
            ${LAYERDIR}/recipes-*/*/*.bbappend"
BBFILE_COLLECTIONS += "fix"
BBFILE_PATTERN_fix = "^${LAYERDIR}/"
BBFILE_PRIORITY_fix = "6"
LAYERSERIES_COMPAT_fix = "scarthgap"
'''

FACTS = cr.BuildFacts(
    installed={
        "/usr/bin/policy_agent",
        "/usr/bin/regulator_tool",
        "/lib/systemd/system/policy_agent.service",
    },
    units={"policy_agent.service": "/usr/bin/policy_agent"},
    needs={"systemd", "i2c-tools"},
)


def run_check(recipe=GOOD_RECIPE, conf=GOOD_CONF, facts=FACTS):
    with tempfile.TemporaryDirectory() as top:
        with open(os.path.join(top, "LICENSE"), "wb") as f:
            f.write(LICENSE_TEXT)
        layer = os.path.join(top, "meta-fix")
        os.makedirs(os.path.join(layer, "conf"))
        os.makedirs(os.path.join(layer, "recipes-fix", "fix"))
        bb = os.path.join(layer, "recipes-fix", "fix", "fix_git.bb")
        conf_path = os.path.join(layer, "conf", "layer.conf")
        with open(bb, "w") as f:
            f.write(recipe)
        with open(conf_path, "w") as f:
            f.write(conf)
        return cr.check(bb, conf_path, top, facts)


class ParserTest(unittest.TestCase):
    CASES = [
        # (text, variable, expected value)
        ('A = "x"\nA ?= "y"', "A", "x"),
        ('A ?= "y"\nA ?= "z"', "A", "y"),
        ('A ??= "y"', "A", "y"),
        ('A = "a"\nA += "b"', "A", "a b"),
        ('A = "a"\nA =+ "b"', "A", "b a"),
        ('A = "a"\nA .= "b"', "A", "ab"),
        ('A = "a"\nA =. "b"', "A", "ba"),
        ('A = "a \\\n  b"\n', "A", "a   b"),
        # :append and :remove apply when read, after every assignment.
        ('A = "a"\nA:append = " c"\nA = "z"', "A", "z c"),
        ('A = "a"\nA:prepend = "p "', "A", "p a"),
        ('A = "a b c"\nA:remove = "b"', "A", "a c"),
        # = expands when read, := at once.
        ('B = "${A}-x"\nA = "late"', "B", "late-x"),
        ('A = "one"\nB := "${A}"\nA = "two"', "B", "one"),
        ('FILES:${PN}-x = "${bindir}/x"', "FILES:fix-x", "/usr/bin/x"),
        ('# A = "no"\nA = "yes"  ', "A", "yes"),
        ("A = 'single'", "A", "single"),
        # Inline Python, after the references it holds are expanded.
        ('A = "${@1 + 2}"', "A", "3"),
        ('B = "x"\nA = "${@d.getVar(\'B\') + \'y\'}-${B}"', "A", "xy-x"),
        # A function's body is not read as assignments.
        ('python () {\n    A = "inside"\n}\nA = "after"', "A", "after"),
    ]

    def test_assignments(self):
        for text, name, want in self.CASES:
            with self.subTest(text=text):
                bb = cr.BitBakeFile(text, dict(cr.OE_DEFAULTS, PN="fix"))
                self.assertEqual(bb.get(name), want)

    def test_refused_lines(self):
        for text in ['A = "a\nB = "b"', 'A = a', 'A == "a"',
                     'A = "open \\', 'python () {\n    A = 1\n']:
            with self.subTest(text=text):
                with self.assertRaises(cr.RecipeError):
                    cr.BitBakeFile(text)


class CheckTest(unittest.TestCase):
    def test_good_fixture_passes(self):
        self.assertEqual(run_check(), [])

    # (what is wrong, text replaced, replacement, part of the report)
    RECIPE_MISTAKES = [
        ("licence md5", MD5, "0" * 32, "LIC_FILES_CHKSUM md5"),
        ("licence file", "file://LICENSE", "file://COPYING",
         "names a missing file"),
        ("licence name", 'LICENSE = "Apache-2.0"', 'LICENSE = "MIT"',
         "LICENSE is 'MIT'"),
        ("summary", 'SUMMARY = "two programs"\n', "", "SUMMARY is not set"),
        ("class left out", "inherit meson pkgconfig systemd",
         "inherit meson pkgconfig", "does not inherit systemd"),
        ("own class", "inherit meson pkgconfig systemd",
         "inherit meson pkgconfig systemd korv-tools",
         "inherits classes OE-core lacks: korv-tools"),
        ("include", "inherit meson", "require korv.inc\ninherit meson",
         "the recipe stands alone"),
        ("tests built", '"-Dtests=disabled"', '""',
         "does not turn the tests off"),
        ("network revision", "git://${FIX_REPO};protocol=file",
         "git://example.com/repo;protocol=https", "SRCREV must be"),
        ("a task", "python __anonymous () {", "python do_fix () {",
         "python: the recipe stands alone"),
        ("never skipped", "if not os.path.isfile(",
         "if False and not os.path.isfile(",
         "copied alone, the recipe is not skipped"),
        ("skipped in its repository", "if not os.path.isfile(",
         "if True or not os.path.isfile(",
         "in its repository the recipe is skipped"),
        ("skip names no bbappend", "'fix_git.bbappend with", "'one with",
         "skipped without naming fix_git.bbappend"),
        ("skip names no SRCREV", "SRC_URI and SRCREV'", "SRC_URI'",
         "skipped without naming SRCREV"),
        ("skipped whatever the bbappend says",
         "if d.getVar('SRC_URI') != ", "if False and d.getVar('SRC_URI') != ",
         "with a bbappend that sets SRC_URI and SRCREV, the recipe is still "
         "skipped"),
        ("anonymous Python that fails", "repository = d.getVar('FIX_REPO')",
         "repository = d.getVar('FIX_REPO').missing",
         "the anonymous Python fails: AttributeError"),
        ("no branch", ";branch=main", "", "SRC_URI names no branch"),
        ("typo in a variable", "${bindir}/regulator_tool",
         "${bindri}/regulator_tool", "${bindri} is used"),
        ("lost continuation", 'DEPENDS = "systemd \\', 'DEPENDS = "systemd',
         "not a BitBake assignment"),
        ("unit name", 'SERVICE:${PN}-daemon = "policy_agent.service"',
         'SERVICE:${PN}-daemon = "policy-agent.service"',
         "SYSTEMD_SERVICE names policy-agent.service, meson does not"),
        ("unit name, other side",
         'SERVICE:${PN}-daemon = "policy_agent.service"',
         'SERVICE:${PN}-daemon = "policy-agent.service"',
         "meson installs policy_agent.service, no SYSTEMD_SERVICE"),
        ("unit not packaged", "\\\n                      "
         "${systemd_system_unitdir}/policy_agent.service", "",
         "policy_agent.service is installed but in no package"),
        ("program not packaged", 'FILES:${PN}-tool = "${bindir}/regulator_tool"',
         'FILES:${PN}-tool = ""', "regulator_tool is installed but in no"),
        ("file in two packages", 'FILES:${PN} = ""',
         'FILES:${PN} = "${bindir}/*"', "is in the FILES of fix-daemon, fix"),
        ("file added by :append to a second package", 'FILES:${PN} = ""',
         'FILES:${PN} = ""\nFILES:${PN}-tool:append = " ${bindir}/policy_agent"',
         "is in the FILES of fix-daemon, fix-tool"),
        ("stale entry", '"${bindir}/regulator_tool"',
         '"${bindir}/regulator_tool ${bindir}/boardreg"',
         "names /usr/bin/boardreg, which the build does not install"),
        ("two programs in one package", '"${bindir}/regulator_tool"',
         '"${bindir}/regulator_tool ${bindir}/policy_agent"\n'
         'FILES:${PN}-daemon:remove = "${bindir}/policy_agent"',
         "fix-tool holds more than one program"),
        ("unit beside another program",
         'SYSTEMD_PACKAGES = "${PN}-daemon"',
         'SYSTEMD_PACKAGES = "${PN}-daemon"\n'
         'FILES:${PN}-daemon:remove = "${bindir}/policy_agent"\n'
         'FILES:${PN}-tool:append = " ${bindir}/policy_agent"',
         "starts /usr/bin/policy_agent, which fix-daemon does not hold"),
        ("systemd package not packaged", 'SYSTEMD_PACKAGES = "${PN}-daemon"',
         'SYSTEMD_PACKAGES = "${PN}-daemon ${PN}-extra"\n'
         'SYSTEMD_SERVICE:${PN}-extra = "policy_agent.service"\n'
         'SYSTEMD_AUTO_ENABLE:${PN}-extra = "enable"',
         "SYSTEMD_PACKAGES names fix-extra, not in PACKAGES"),
        ("service off", 'AUTO_ENABLE:${PN}-daemon = "enable"',
         'AUTO_ENABLE:${PN}-daemon = "disable"', "is not enable"),
        ("missing build dependency", 'DEPENDS = "systemd \\\n           i2c-tools"',
         'DEPENDS = "systemd"', "DEPENDS lacks i2c-tools"),
        ("dependency removed", 'EXTRA_OEMESON',
         'DEPENDS:remove = "systemd"\nEXTRA_OEMESON',
         "DEPENDS lacks systemd"),
        ("needless build dependency", "i2c-tools\"", "i2c-tools googletest\"",
         "DEPENDS has googletest, which the build does not need"),
        ("run-time command", 'RDEPENDS:${PN}-daemon = "iptables systemd"',
         'RDEPENDS:${PN}-daemon = "systemd"',
         "lacks iptables, which policy_agent runs"),
    ]

    CONF_MISTAKES = [
        ("older release", '"scarthgap"', '"kirkstone"',
         "not compatible with scarthgap"),
        ("recipes not found", "recipes-*/*/*.bb ", "recipes-*/*.bb ",
         "BBFILES does not match the recipe"),
        ("no priority", 'BBFILE_PRIORITY_fix = "6"\n', "",
         "BBFILE_PRIORITY_fix is not set"),
    ]

    def assertReported(self, errors, part):
        self.assertTrue(any(part in e for e in errors),
                        f"{part!r} not in {errors}")

    def test_each_recipe_mistake_is_reported(self):
        for what, old, new, part in self.RECIPE_MISTAKES:
            with self.subTest(what):
                self.assertIn(old, GOOD_RECIPE)
                self.assertReported(
                    run_check(recipe=GOOD_RECIPE.replace(old, new, 1)), part)

    def test_each_layer_mistake_is_reported(self):
        for what, old, new, part in self.CONF_MISTAKES:
            with self.subTest(what):
                self.assertIn(old, GOOD_CONF)
                self.assertReported(
                    run_check(conf=GOOD_CONF.replace(old, new, 1)), part)

    def test_build_facts_the_recipe_misses(self):
        cases = [
            # (facts, part of the report)
            (cr.BuildFacts(FACTS.installed | {"/usr/bin/boardreg"},
                           FACTS.units, FACTS.needs),
             "/usr/bin/boardreg is installed but in no package"),
            (cr.BuildFacts(FACTS.installed, FACTS.units,
                           FACTS.needs | {"boost"}),
             "DEPENDS lacks boost"),
            (cr.BuildFacts(FACTS.installed, FACTS.units, FACTS.needs,
                           ["/usr/bin/regulator_tool loads libfoo.so.1"]),
             "no recipe known for /usr/bin/regulator_tool loads libfoo"),
        ]
        for facts, part in cases:
            with self.subTest(part):
                self.assertReported(run_check(facts=facts), part)


if __name__ == "__main__":
    unittest.main()
