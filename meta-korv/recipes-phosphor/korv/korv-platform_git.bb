# SPDX-License-Identifier: Apache-2.0
SUMMARY = "Korv board platform management: BMC daemons and hardware tools"
DESCRIPTION = "The policy agent and fault LED monitor (D-Bus daemons), the \
cooling governor (fan control) and the CPLD, CPU register and voltage \
regulator tools of the Korv Xeon board's BMC."
SECTION = "base"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# The git repository this layer is part of, three folders above this
# recipe, fetched over the file protocol: nothing comes from the network,
# at parse time or later. An image that builds from a mirror sets SRC_URI
# and a fixed SRCREV in a bbappend.
KORV_REPOSITORY = "${@os.path.normpath(d.getVar('FILE_DIRNAME') + '/../../..')}"
SRC_URI = "git://${KORV_REPOSITORY};protocol=file;branch=main"
SRCREV = "${AUTOREV}"
PV = "0.1.0+git"
S = "${WORKDIR}/git"

inherit meson pkgconfig systemd useradd

# What the target build needs: libsystemd and systemd.pc (the unit
# folder), dbus-1.pc (the bus's policy folder), Boost.Container's headers,
# libi2c.
DEPENDS = "systemd dbus boost i2c-tools"

# No GoogleTest, device simulator, board tests or benchmarks on the target.
EXTRA_OEMESON = "-Dtests=disabled"

# One package per program, so an image takes the ones it wants; the
# recipe's own package is empty and brings them all.
PACKAGES =+ "${PN}-policy-agent ${PN}-fault-led-monitor \
             ${PN}-cooling-governor ${PN}-jed-flash ${PN}-boardreg \
             ${PN}-cpu-regview ${PN}-regulator-tool"

FILES:${PN} = ""
ALLOW_EMPTY:${PN} = "1"
RDEPENDS:${PN} = "${PN}-policy-agent ${PN}-fault-led-monitor \
                  ${PN}-cooling-governor ${PN}-jed-flash ${PN}-boardreg \
                  ${PN}-cpu-regview ${PN}-regulator-tool"

FILES:${PN}-policy-agent = "${bindir}/policy_agent \
                            ${systemd_system_unitdir}/policy_agent.service \
                            ${nonarch_libdir}/tmpfiles.d/policy_agent.conf \
                            ${datadir}/dbus-1/system.d/korv-settings.conf"
FILES:${PN}-fault-led-monitor = "${bindir}/fault_led_monitor \
                                 ${systemd_system_unitdir}/fault_led_monitor.service \
                                 ${nonarch_libdir}/sysusers.d/fault_led_monitor.conf \
                                 ${nonarch_base_libdir}/udev/rules.d/60-fault-led-monitor.rules \
                                 ${datadir}/dbus-1/system.d/korv-fault-led-monitor.conf"
FILES:${PN}-cooling-governor = "${bindir}/cooling_governor \
                                ${systemd_system_unitdir}/cooling_governor.service"
FILES:${PN}-jed-flash = "${bindir}/jed_flash"
FILES:${PN}-boardreg = "${bindir}/boardreg"
FILES:${PN}-cpu-regview = "${bindir}/cpu_regview"
FILES:${PN}-regulator-tool = "${bindir}/regulator_tool"

# The daemons start with the image.
SYSTEMD_PACKAGES = "${PN}-policy-agent ${PN}-fault-led-monitor \
                    ${PN}-cooling-governor"
SYSTEMD_SERVICE:${PN}-policy-agent = "policy_agent.service"
SYSTEMD_SERVICE:${PN}-fault-led-monitor = "fault_led_monitor.service"
SYSTEMD_SERVICE:${PN}-cooling-governor = "cooling_governor.service"
SYSTEMD_AUTO_ENABLE:${PN}-policy-agent = "enable"
SYSTEMD_AUTO_ENABLE:${PN}-fault-led-monitor = "enable"
SYSTEMD_AUTO_ENABLE:${PN}-cooling-governor = "enable"

# fault_led_monitor runs as a system user of its own. Its sysusers.d file
# (above) creates it on a system that runs systemd-sysusers; useradd
# creates the same user when the image is built, so that it exists before
# the first boot's udev rules hand it the LED's files.
USERADD_PACKAGES = "${PN}-fault-led-monitor"
USERADD_PARAM:${PN}-fault-led-monitor = "--system --no-create-home \
    --home-dir / --shell /usr/sbin/nologin --user-group korv-faultled"

# Commands the programs start through the shell. policy_agent runs
# iptables and busctl (systemd's package); its watchdog command and
# fault_led_monitor's LED script (/usr/bin/ctrl-error-led.sh) are the
# board's and come with the image. Shared libraries are found by the
# build's own dependency scan.
RDEPENDS:${PN}-policy-agent = "iptables systemd"

# Copied out of its repository (into a machine layer, say), the recipe has
# nothing to fetch from: the newest commit of a repository that is not
# there cannot be looked up, and that failure would stop the parse of the
# whole build. It is skipped instead, with what to write, until a bbappend
# names the repository and a commit.
python __anonymous () {
    import os
    import subprocess

    repository = d.getVar('KORV_REPOSITORY')
    if d.getVar('SRC_URI') != 'git://%s;protocol=file;branch=main' % repository:
        return

    def holds_this_project():
        # This project's top folder, a repository of its own (git would
        # otherwise find an enclosing one), with the branch to fetch.
        try:
            with open(os.path.join(repository, 'meson.build')) as f:
                if "'korv-platform'" not in f.read():
                    return False
            if not os.path.exists(os.path.join(repository, '.git')):
                return False
            return subprocess.run(
                ['git', '-C', repository, 'rev-parse', '--verify', '--quiet',
                 'refs/heads/main^{commit}'],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False

    if not holds_this_project():
        raise bb.parse.SkipRecipe(
            'the korv-platform repository is not where this recipe expects '
            'it (%s, branch main). Write korv-platform_git.bbappend in your '
            'layer with SRC_URI = "git://<server>/korv-platform.git;'
            'protocol=https;branch=main" and SRCREV = "<full commit id>".'
            % repository)
}
