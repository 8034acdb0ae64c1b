#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# OpenBMC's own settings, logging, sensor, inventory and object-mapper
# services (phosphor-settingsd, phosphor-logging, phosphor-hwmon,
# phosphor-inventory-manager, phosphor-objmgr), built from their public sources in
# ../shared/openbmc (one `git archive` tarball per repository, at the
# commits of its COMMITS file) with the Korv board's settings and extra
# interface definitions (sim/openbmc/). The booted virtual BMC runs them
# natively; the emulated AST2500 runs their armel build.
#
#   ./scripts/openbmc-services.sh build    build them (cached), print the
#                                          prefix
#   ./scripts/openbmc-services.sh build armel
#                                          cross-build them for the AST2500
#                                          (cached), print the install root:
#                                          a tree for the image's /, with the
#                                          libraries Debian's root lacks
#   ./scripts/openbmc-services.sh prefix [armel]
#                                          print the cached prefix or root,
#                                          fail if it is not built
#   ./scripts/openbmc-services.sh check    say whether they can be built
#
# The prefix is cached under /var/cache/korv-openbmc/<key>, the key made of
# the tarballs, the board's build-time files of sim/openbmc/ and this
# script's build part; the armel root under /var/cache/korv-openbmc-armel/
# <key>/root, its key adding the versions of the Debian armel packages of
# its sysroot, the cross compiler's and the project's cross file. With the
# cache warm, build only prints it. Every repository needs meson >= 1.1.1,
# newer than Debian 12's: meson is taken from Debian's bookworm-backports,
# unpacked into the cache, the system's own left alone. Run as root on
# Debian 12.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
sources=${KORV_OPENBMC_SOURCES:-$(cd "$top/.." && pwd)/shared/openbmc}
board="$top/sim/openbmc"

say() { printf 'openbmc-services: %s\n' "$*"; }
die() {
    say "$*" >&2
    exit 1
}

repos="sdbusplus phosphor-dbus-interfaces function2 stdplus sdeventplus
    phosphor-logging phosphor-settingsd gpioplus phosphor-hwmon
    phosphor-inventory-manager phosphor-objmgr"
packages="meson ninja-build pkg-config g++ cmake python3-mako
    python3-inflection python3-jsonschema python3-yaml nlohmann-json3-dev
    libcereal-dev libfmt-dev libdbus-1-dev libcli11-dev libboost-dev
    libsystemd-dev libtinyxml2-dev"
# For armel: the cross compiler, and qemu-user for meson's checks that run
# what it compiled.
cross_packages="g++-arm-linux-gnueabi qemu-user"
# The armel sysroot: the libraries the services build against, the
# libraries those link to (for the linker), and header-only packages
# (Architecture: all, no armel suffix).
sysroot_packages="libsystemd-dev:armel libsystemd0:armel libcap2:armel
    libgcrypt20:armel libgpg-error0:armel liblz4-1:armel liblzma5:armel
    libzstd1:armel libfmt-dev:armel libfmt9:armel libtinyxml2-dev:armel
    libtinyxml2-9:armel libboost1.74-dev:armel libcereal-dev
    nlohmann-json3-dev libcli11-dev"
# Those of them the services load at run time that Debian's armel root
# file system of the emulated BMC does not hold: they go into the install
# root.
runtime_packages="libfmt9 libtinyxml2-9"

# Prints why the services cannot be built here, nothing if they can.
why_not() {
    [ -f "$sources/COMMITS" ] ||
        { echo "no OpenBMC sources in $sources"; return; }
    for repo in $repos; do
        [ -f "$sources/$repo.tar.gz" ] ||
            { echo "no $repo.tar.gz in $sources"; return; }
    done
}

installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

# "package version" of each armel package the sysroot is made of (one
# apt-cache run: each costs seconds).
sysroot_versions() {
    # shellcheck disable=SC2086
    apt-cache policy $sysroot_packages | awk '
        /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
        /^ *Candidate:/ { print name, $2 }'
}

key() {
    {
        echo "$target"
        for repo in $repos; do
            sha256sum <"$sources/$repo.tar.gz"
        done
        (cd "$board" && find settings.yaml interfaces yaml inventory -type f |
            LC_ALL=C sort | xargs sha256sum)
        if [ "$target" = armel ]; then
            sysroot_versions
            printf 'g++-arm-linux-gnueabi %s\n' \
                "$(installed g++-12-arm-linux-gnueabi)"
            cat "$top/cross/armel.ini"
        fi
        sed -n '/^# -- the build/,/^# -- end of the build/p' "$0"
    } | sha256sum | cut -c1-16
}

# Where the target's build is cached, and what build prints of it.
cache_dir() {
    case $target in
    native) echo "${KORV_OPENBMC_CACHE:-/var/cache/korv-openbmc}" ;;
    armel) echo "${KORV_OPENBMC_ARMEL_CACHE:-/var/cache/korv-openbmc-armel}" ;;
    esac
}
result() { # cached folder
    case $target in
    native) echo "$1" ;;
    armel) echo "$1/root" ;;
    esac
}

# -- the build -----------------------------------------------------------------

missing() {
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
            grep -q '^install ok installed$' || echo "$pkg"
    done
}

install_packages() {
    extra=
    [ "$target" = native ] || extra=$cross_packages
    # shellcheck disable=SC2086
    need=$(missing $packages $extra)
    [ -z "$need" ] && return
    say "installing $need"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
        install -y -q --no-install-recommends $need >/dev/null
}

# meson from bookworm-backports, unpacked into $cache/meson: an apt state
# of its own that knows only that suite, on the mirror the system's
# bookworm packages come from.
backports_meson() {
    bp="$cache/backports"
    [ -x "$bp/root/usr/bin/meson" ] && return
    mirror=${KORV_DEBIAN_MIRROR:-$(apt-get indextargets \
        --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
        sed -n 's| bookworm$||p' | head -n 1)}
    [ -n "$mirror" ] || die "no Debian bookworm mirror in apt's sources"
    rm -rf "$bp"
    mkdir -p "$bp/state/lists/partial" "$bp/archives/partial" \
        "$bp/parts" "$bp/debs" "$bp/root"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
        "$mirror bookworm-backports main" >"$bp/sources.list"
    apt_bp() {
        apt-get -q -o Dir::State="$bp/state" -o Dir::Cache="$bp" \
            -o Dir::Etc::SourceList="$bp/sources.list" \
            -o Dir::Etc::SourceParts="$bp/parts" \
            -o Dir::State::status=/var/lib/dpkg/status \
            -o APT::Sandbox::User=root "$@"
    }
    apt_bp update >/dev/null || die "apt-get update of bookworm-backports failed"
    (cd "$bp/debs" && apt_bp download meson/bookworm-backports >/dev/null) ||
        die "apt-get download meson from bookworm-backports failed"
    dpkg-deb -x "$bp"/debs/meson_*.deb "$bp/root"
}

meson_bp() {
    PYTHONPATH="$cache/backports/root/usr/lib/python3/dist-packages${PYTHONPATH:+:$PYTHONPATH}" \
        /usr/bin/python3 "$cache/backports/root/usr/bin/meson" "$@"
}

# The interface definitions the services need, with the board's additions:
# a new interface is added as it is, an upstream one gains the board's
# properties and enumerations.
prune_interfaces() { # upstream yaml folder, output folder
    grep -v '^#' "$board/interfaces" | while read -r path; do
        [ -n "$path" ] || continue
        found=
        for file in "$1/$path".*.yaml; do
            [ -e "$file" ] || continue
            mkdir -p "$(dirname "$2/$path")"
            cp "$file" "$2/$path.${file#"$1/$path".}"
            found=1
        done
        [ -n "$found" ] || die "no definition $path in phosphor-dbus-interfaces"
    done
    /usr/bin/python3 - "$board/yaml" "$2" <<'EOF'
import os, sys, yaml
extra, out = sys.argv[1:]
for folder, _, files in os.walk(extra):
    for name in files:
        rel = os.path.relpath(os.path.join(folder, name), extra)
        target = os.path.join(out, rel)
        with open(os.path.join(folder, name)) as f:
            ours = yaml.safe_load(f)
        if os.path.exists(target):
            with open(target) as f:
                theirs = yaml.safe_load(f)
            for part in ("properties", "enumerations"):
                theirs.setdefault(part, []).extend(ours.get(part, []))
            ours = theirs
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as f:
            yaml.safe_dump(ours, f, sort_keys=False)
EOF
}

# pkg-config files of ours for where the services install their units, udev
# rules and bus activation files: under the prefix, never into the
# machine's folders (for armel the prefix is the target's /usr).
pkgconfig_files() { # folder, prefix, sysconfdir
    mkdir -p "$1"
    sed -e "s|^prefix=.*|prefix=$2|" \
        -e "s|^root_prefix=.*|root_prefix=$2|" \
        -e "s|^sysconf_dir=.*|sysconf_dir=$3|" \
        /usr/share/pkgconfig/systemd.pc >"$1/systemd.pc"
    cat >"$1/udev.pc" <<EOT
prefix=$2
udev_dir=$2/lib/udev
udevdir=\${udev_dir}
Name: udev
Description: udev
Version: 252
EOT
    cat >"$1/dbus-1.pc" <<EOT
prefix=$2
datadir=\${prefix}/share
system_bus_services_dir=\${datadir}/dbus-1/system-services
Name: dbus-1
Description: the system bus's folders
Version: 1.14
EOT
}

# The armel sysroot: Debian's armel packages, unpacked (never installed).
# They are fetched as root into the build's private folder, which apt's
# own user cannot write.
armel_sysroot() { # sysroot, folder for the packages
    mkdir -p "$1" "$2"
    # shellcheck disable=SC2086
    (cd "$2" && apt-get download -q -o APT::Sandbox::User=root \
        $sysroot_packages >/dev/null) ||
        die "apt-get download of the armel sysroot's packages failed"
    for deb in "$2"/*.deb; do
        dpkg-deb -x "$deb" "$1"
    done
}

# The meson cross file the services are built with on top of the project's
# (cross/armel.ini, whose compilers and machine they share): the sysroot's
# headers, libraries and pkg-config files, and its boost, in place of
# /opt/korv-armel's and the build machine's.
armel_cross_file() { # sysroot, our pkg-config folder
    libs="$1/usr/lib $1/usr/lib/arm-linux-gnueabi $1/lib/arm-linux-gnueabi"
    link=$(for l in $libs; do printf "'-L%s', " "$l"; done)
    link="$link'-Wl,-rpath-link=$(echo "$libs" | tr ' ' ':')'"
    cat <<EOT
[binaries]
exe_wrapper = ['qemu-arm', '-L', '/usr/arm-linux-gnueabi', '-E',
    'LD_LIBRARY_PATH=$(echo "$libs" | tr ' ' ':')']

[built-in options]
c_args = ['-isystem', '$1/usr/include', '-Wno-psabi']
cpp_args = ['-isystem', '$1/usr/include', '-Wno-psabi']
c_link_args = [$link]
cpp_link_args = [$link]

[properties]
pkg_config_libdir = ['$1/usr/lib/pkgconfig',
    '$1/usr/lib/arm-linux-gnueabi/pkgconfig', '$2']
boost_root = '$1/usr'
EOT
}

# Sets what every step builds with for the target: common (meson's
# options), prefix, and for armel sysroot and root (where the libraries
# are installed to build the next repositories, and the stripped install
# tree).
configure_target() { # work folder
    pc="$1/pkgconfig"
    # sdbus++ runs from sdbusplus's source: meson does not install it.
    # Debian's python3 and its modules, whatever else PATH holds.
    export PATH="$1/sdbusplus/tools:/usr/sbin:/usr/bin:/sbin:/bin"
    export PYTHONPATH="$1/sdbusplus/tools"
    case $target in
    native)
        pkgconfig_files "$pc" "$prefix" "$prefix/etc"
        export PKG_CONFIG_PATH="$pc:$prefix/lib/pkgconfig:$prefix/share/pkgconfig"
        # The services find sdbusplus's and the others' libraries in the
        # prefix.
        export LDFLAGS="-Wl,-rpath,$prefix/lib"
        common="--prefix=$prefix --libdir=lib -Dbuildtype=plain
            -Dwerror=false -Dcmake_prefix_path=$prefix"
        ;;
    armel)
        prefix=/usr
        sysroot="$1/sysroot"
        armel_sysroot "$sysroot" "$1/debs"
        pkgconfig_files "$pc" /usr /etc
        armel_cross_file "$sysroot" "$pc" >"$1/services-armel.ini"
        common="--cross-file $top/cross/armel.ini
            --cross-file $1/services-armel.ini --prefix=/usr --libdir=lib
            --sysconfdir=/etc --localstatedir=/var -Dbuildtype=minsize
            -Dwerror=false --wrap-mode=nodownload
            -Dcmake_prefix_path=$sysroot/usr"
        ;;
    esac
}

# Installs a built repository: into the prefix, or for armel into the
# sysroot (for the next repositories) and, stripped, into the install root.
install_step() { # build folder
    case $target in
    native) meson_bp install -C "$1" --quiet ;;
    armel)
        meson_bp install -C "$1" --quiet --destdir "$sysroot" &&
            meson_bp install -C "$1" --quiet --no-rebuild --strip \
                --destdir "$root"
        ;;
    esac
}

step() { # repository, options...
    repo=$1
    shift
    say "building $repo"
    log="$work/$repo.log"
    # shellcheck disable=SC2086
    meson_bp setup "$work/build-$repo" "$work/$repo" $common "$@" \
        >"$log" 2>&1 &&
        meson_bp compile -C "$work/build-$repo" >>"$log" 2>&1 &&
        install_step "$work/build-$repo" >>"$log" 2>&1 ||
        { tail -n 40 "$log" >&2; die "$repo did not build"; }
}

# function2 (headers only) with CMake, into the prefix or the sysroot.
build_function2() {
    say "building function2"
    dest=
    [ "$target" = native ] || dest=$sysroot
    log="$work/function2.log"
    { cmake -S "$work/function2" -B "$work/build-function2" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF &&
        cmake --build "$work/build-function2" &&
        DESTDIR=$dest cmake --install "$work/build-function2"; } \
        >"$log" 2>&1 ||
        { tail -n 40 "$log" >&2; die "function2 did not build"; }
}

# The object mapper asks for Boost 1.79 and would fetch it; Debian 12 has
# 1.74, whose flat_map::try_emplace does not compile over the mapper's
# std::vector-backed maps. emplace inserts only an absent key too and
# returns the same pair.
patch_objmgr() { # source folder
    sed -i "s/dependency('boost', version : '>=1.79.0',/dependency('boost',/" \
        "$1/meson.build"
    sed -i -e 's/try_emplace(parent)/emplace(parent, ConnectionNames{})/' \
        -e 's/try_emplace(wellKnown, defaultIfaces)/emplace(wellKnown, defaultIfaces)/' \
        "$1/src/processing.cpp"
}

# What the image needs of the armel install root: the libraries Debian's
# root lacks, and no build-time files (headers, pkg-config, CMake and
# interface definitions).
finish_root() {
    for pkg in $runtime_packages; do
        dpkg-deb -x "$work/debs/${pkg}_"*_armel.deb "$root"
    done
    rm -rf "$root/usr/share/doc" "$root/usr/include" \
        "$root/usr/lib/pkgconfig" "$root/usr/share/pkgconfig" \
        "$root/usr/lib/cmake" "$root/usr/share/phosphor-dbus-yaml"
}

build_all() { # work folder
    work=$1
    for repo in $repos; do
        mkdir -p "$work/$repo"
        tar -C "$work/$repo" --strip-components=1 -xzf "$sources/$repo.tar.gz"
    done
    configure_target "$work"

    # Only the definitions the services need, with the board's additions.
    pdi="$work/phosphor-dbus-interfaces"
    mv "$pdi/yaml" "$work/pdi-yaml"
    prune_interfaces "$work/pdi-yaml" "$pdi/yaml"
    rm -rf "$pdi/gen/xyz" "$pdi/gen/org" "$pdi/gen/com"

    step sdbusplus -Dtests=disabled -Dexamples=disabled
    (cd "$pdi" && sdbus++-gen-meson --command meson --directory yaml \
        --output gen) || die "sdbus++-gen-meson failed"
    step phosphor-dbus-interfaces -Dgenerate_md=false \
        -Ddata_com_google=false -Ddata_com_ibm=false -Ddata_com_intel=false \
        -Ddata_com_meta=false -Ddata_org_freedesktop=false \
        -Ddata_org_open_power=false
    build_function2
    step stdplus -Dtests=disabled -Dexamples=false -Dgtest=disabled \
        -Dio_uring=disabled
    step sdeventplus -Dtests=disabled -Dexamples=false
    step phosphor-logging -Dtests=disabled \
        -Dopenpower-pel-extension=disabled -Dyamldir="$work/pdi-yaml"
    step phosphor-settingsd -Dsettings_yaml="$board/settings.yaml"
    step gpioplus -Dtests=disabled -Dexamples=false
    step phosphor-hwmon -Dtests=disabled
    # The inventory items the board's inventory service may create: its
    # generated code covers those interfaces only.
    items="$work/inventory-interfaces/xyz/openbmc_project/Inventory"
    mkdir -p "$items"
    cp "$pdi/yaml/xyz/openbmc_project/Inventory/Item.interface.yaml" "$items"
    step phosphor-inventory-manager -Dtests=disabled -Dassociations=disabled \
        -DYAML_PATH="$board/inventory" \
        -DIFACES_PATH="$work/inventory-interfaces"
    patch_objmgr "$work/phosphor-objmgr"
    step phosphor-objmgr -Dtests=disabled -Dunit-failure-monitor=disabled
    [ "$target" = native ] || finish_root
}

# -- end of the build ----------------------------------------------------------

build() {
    reason=$(why_not)
    if [ -n "$reason" ]; then
        if [ "${CI:-}" = true ]; then
            die "$reason"
        fi
        say "skipped: $reason" >&2
        exit 0
    fi
    started=$(date +%s)
    dir="$cache/$(key)"
    if [ -f "$dir/.complete" ]; then
        say "cached ($target): $(($(date +%s) - started)) s" >&2
        result "$dir"
        return
    fi
    install_packages
    mkdir -p "$cache"
    backports_meson
    rm -rf "$dir"
    prefix=$dir root="$dir/root"
    work=$(mktemp -d /var/tmp/korv-openbmc-build.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    build_all "$work" >&2
    cp "$sources/COMMITS" "$dir/COMMITS"
    touch "$dir/.complete"
    # Older keys' builds are of no further use.
    for old in "$cache"/*/.complete; do
        [ -e "$old" ] || continue
        [ "$(dirname "$old")" = "$dir" ] || rm -rf "$(dirname "$old")"
    done
    say "built ($target) in $(($(date +%s) - started)) s" >&2
    result "$dir"
}

command=${1:-}
target=${2:-native}
case $target in
native | armel) ;;
*) command=usage ;;
esac
cache=$(cache_dir)

case $command in
build)
    build
    ;;
prefix)
    [ -z "$(why_not)" ] || die "$(why_not)"
    dir="$cache/$(key)"
    [ -f "$dir/.complete" ] ||
        die "not built: run ./scripts/openbmc-services.sh build${2:+ $2}"
    result "$dir"
    ;;
check)
    reason=$(why_not)
    if [ -n "$reason" ]; then
        echo "$reason"
        exit 1
    fi
    ;;
*)
    sed -n '3,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
