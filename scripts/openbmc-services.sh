#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# OpenBMC's own settings, logging, sensor, inventory and object-mapper
# services (phosphor-settingsd, phosphor-logging, phosphor-hwmon,
# phosphor-inventory-manager, phosphor-objmgr), built from their public sources in
# ../shared/openbmc (one `git archive` tarball per repository, at the
# commits of its COMMITS file) with the Korv board's settings and extra
# interface definitions (sim/openbmc/). The booted virtual BMC runs them.
#
#   ./scripts/openbmc-services.sh build    build them (cached), print the
#                                          prefix
#   ./scripts/openbmc-services.sh prefix   print the cached prefix, fail if
#                                          it is not built
#   ./scripts/openbmc-services.sh check    say whether they can be built
#
# The prefix is cached under /var/cache/korv-openbmc/<key>, the key made of
# the tarballs, the board's build-time files of sim/openbmc/ and this script's build
# part; with the cache warm, build only prints it. Every repository needs
# meson >= 1.1.1, newer than Debian 12's: meson is taken from Debian's
# bookworm-backports, unpacked into the cache, the system's own left
# alone. Run as root on Debian 12.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
sources=${KORV_OPENBMC_SOURCES:-$(cd "$top/.." && pwd)/shared/openbmc}
cache=${KORV_OPENBMC_CACHE:-/var/cache/korv-openbmc}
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

# Prints why the services cannot be built here, nothing if they can.
why_not() {
    [ -f "$sources/COMMITS" ] ||
        { echo "no OpenBMC sources in $sources"; return; }
    for repo in $repos; do
        [ -f "$sources/$repo.tar.gz" ] ||
            { echo "no $repo.tar.gz in $sources"; return; }
    done
}

key() {
    {
        for repo in $repos; do
            sha256sum <"$sources/$repo.tar.gz"
        done
        (cd "$board" && find settings.yaml interfaces yaml inventory -type f |
            LC_ALL=C sort | xargs sha256sum)
        sed -n '/^# -- the build/,/^# -- end of the build/p' "$0"
    } | sha256sum | cut -c1-16
}

# -- the build -----------------------------------------------------------------

missing() {
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
            grep -q '^install ok installed$' || echo "$pkg"
    done
}

install_packages() {
    # shellcheck disable=SC2086
    need=$(missing $packages)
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

build_all() { # prefix, work folder
    prefix=$1 work=$2
    for repo in $repos; do
        mkdir -p "$work/$repo"
        tar -C "$work/$repo" --strip-components=1 -xzf "$sources/$repo.tar.gz"
    done
    # pkg-config files of ours for where the services install their units
    # and udev rules: under the prefix, never into the machine's folders.
    pc="$work/pkgconfig"
    mkdir -p "$pc"
    sed -e "s|^prefix=.*|prefix=$prefix|" \
        -e "s|^root_prefix=.*|root_prefix=$prefix|" \
        -e "s|^sysconf_dir=.*|sysconf_dir=$prefix/etc|" \
        /usr/share/pkgconfig/systemd.pc >"$pc/systemd.pc"
    printf 'prefix=%s\nudev_dir=%s/lib/udev\nudevdir=${udev_dir}\n%s\n' \
        "$prefix" "$prefix" "Name: udev
Description: udev
Version: 252" >"$pc/udev.pc"
    export PKG_CONFIG_PATH="$pc:$prefix/lib/pkgconfig:$prefix/share/pkgconfig"
    # sdbus++ runs from sdbusplus's source: meson does not install it.
    # Debian's python3 and its modules, whatever else PATH holds.
    export PATH="$work/sdbusplus/tools:/usr/sbin:/usr/bin:/sbin:/bin"
    export PYTHONPATH="$work/sdbusplus/tools"
    # The services find sdbusplus's and the others' libraries in the prefix.
    export LDFLAGS="-Wl,-rpath,$prefix/lib"
    common="--prefix=$prefix --libdir=lib -Dbuildtype=plain -Dwerror=false
        -Dcmake_prefix_path=$prefix"

    # Only the definitions the services need, with the board's additions.
    pdi="$work/phosphor-dbus-interfaces"
    mv "$pdi/yaml" "$work/pdi-yaml"
    prune_interfaces "$work/pdi-yaml" "$pdi/yaml"
    rm -rf "$pdi/gen/xyz" "$pdi/gen/org" "$pdi/gen/com"

    step() { # repository, options...
        repo=$1
        shift
        say "building $repo"
        # shellcheck disable=SC2086
        meson_bp setup "$work/build-$repo" "$work/$repo" $common "$@" \
            >"$work/$repo.log" 2>&1 &&
            meson_bp compile -C "$work/build-$repo" >>"$work/$repo.log" 2>&1 &&
            meson_bp install -C "$work/build-$repo" --quiet \
                >>"$work/$repo.log" 2>&1 ||
            { tail -n 40 "$work/$repo.log" >&2; die "$repo did not build"; }
    }
    step sdbusplus -Dtests=disabled -Dexamples=disabled
    (cd "$pdi" && sdbus++-gen-meson --command meson --directory yaml \
        --output gen) || die "sdbus++-gen-meson failed"
    step phosphor-dbus-interfaces -Dgenerate_md=false \
        -Ddata_com_google=false -Ddata_com_ibm=false -Ddata_com_intel=false \
        -Ddata_com_meta=false -Ddata_org_freedesktop=false \
        -Ddata_org_open_power=false
    say "building function2"
    { cmake -S "$work/function2" -B "$work/build-function2" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF &&
        cmake --build "$work/build-function2" &&
        cmake --install "$work/build-function2"; } >"$work/function2.log" 2>&1 ||
        { tail -n 40 "$work/function2.log" >&2; die "function2 did not build"; }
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
    # The object mapper asks for Boost 1.79 and would fetch it; Debian 12
    # has 1.74, whose flat_map::try_emplace does not compile over the
    # mapper's std::vector-backed maps. emplace inserts only an absent key
    # too and returns the same pair.
    objmgr="$work/phosphor-objmgr"
    sed -i "s/dependency('boost', version : '>=1.79.0',/dependency('boost',/" \
        "$objmgr/meson.build"
    sed -i -e 's/try_emplace(parent)/emplace(parent, ConnectionNames{})/' \
        -e 's/try_emplace(wellKnown, defaultIfaces)/emplace(wellKnown, defaultIfaces)/' \
        "$objmgr/src/processing.cpp"
    step phosphor-objmgr -Dtests=disabled -Dunit-failure-monitor=disabled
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
    prefix="$cache/$(key)"
    if [ -f "$prefix/.complete" ]; then
        echo "$prefix"
        return
    fi
    started=$(date +%s)
    install_packages
    mkdir -p "$cache"
    backports_meson
    rm -rf "$prefix"
    work=$(mktemp -d /var/tmp/korv-openbmc-build.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    build_all "$prefix" "$work" >&2
    cp "$sources/COMMITS" "$prefix/COMMITS"
    touch "$prefix/.complete"
    # Older keys' prefixes are of no further use.
    for old in "$cache"/*/.complete; do
        [ -e "$old" ] || continue
        [ "$(dirname "$old")" = "$prefix" ] || rm -rf "$(dirname "$old")"
    done
    say "built in $(($(date +%s) - started)) s" >&2
    echo "$prefix"
}

case ${1:-} in
build)
    build
    ;;
prefix)
    [ -z "$(why_not)" ] || die "$(why_not)"
    prefix="$cache/$(key)"
    [ -f "$prefix/.complete" ] ||
        die "not built: run ./scripts/openbmc-services.sh build"
    echo "$prefix"
    ;;
check)
    reason=$(why_not)
    if [ -n "$reason" ]; then
        echo "$reason"
        exit 1
    fi
    ;;
*)
    sed -n '3,21s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
