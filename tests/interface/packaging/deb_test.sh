#!/usr/bin/env bash
# The Debian packages as users get them: made by CPack in the build tree,
# their contents and metadata checked (dpkg-deb, lintian), then installed
# with dpkg -i into a system where Varnholt never was, used there as hosts
# and users use it, and removed again.
#   deb_test.sh BUILD SOURCE VERSION WORK LAB-ID
#
# That system is the machine's own root seen through an overlay whose
# upper layer starts empty, in a mount namespace of the test's own: dpkg,
# its maintainer scripts and triggers, the compiler, pkg-config and CMake
# run there as on a fresh installation (chroot), and everything they write
# lands in the upper layer, which goes away with the test; /usr/local and
# /tmp there are empty. (dpkg --root into an empty folder would have no
# shell for the maintainer scripts and no compiler; debootstrap needs a
# mirror.) In it: a C program built with pkg-config and one with
# find_package, both run; varnholt-discover from the package finds the lab's
# devices (scripts/lab.sh, tests/e2e/lab/discovery.conf, the package's
# varnholt-devsim as the simulator); dpkg --purge leaves nothing behind.
# With AGENT "agent" (the build has varnholt-agent), varnholt-tools carries
# the agent with its manual page, its service (systemd-analyze verify
# accepts it where that command works) and its config file as a conffile;
# installing leaves the service disabled, and a purge takes the links of an
# enabled service and the password file with it. The service is never
# started. Where the build made the dashboard (npm), varnholt-tools
# carries its page and bundles in /usr/share/varnholt/dashboard.
# Without root the packages are still made and checked, and the
# test exits with 77.
# With HARDENING "hardened" (the tree was configured with Debian's build
# flags) the library and the programs must carry Debian's hardening; with
# "unhardened" that check is skipped, everything else is made, and the test
# exits with 77 after it passed, naming the check it skipped.
#   deb_test.sh BUILD SOURCE VERSION WORK LAB-ID [agent | no-agent] [hardened | unhardened]
set -euo pipefail
build=$1 source=$2 version=$3 work=$4 lab_id=$5 agent=${6:-no-agent} hardening=${7:-hardened}
[ "$agent" = agent ] || [ "$agent" = no-agent ] || { echo "deb test: AGENT is agent or no-agent, not $agent" >&2; exit 2; }
[ "$hardening" = hardened ] || [ "$hardening" = unhardened ] ||
  { echo "deb test: HARDENING is hardened or unhardened, not $hardening" >&2; exit 2; }
unit=lib/systemd/system/varnholt-agent.service conffile=etc/varnholt/agent.conf
major=${version%%.*}
runtime_name=libvarnholt$major  # named after the SONAME
minor=${version#*.}; minor=${minor%%.*}

test_name="deb test"
# shellcheck source=tests/interface/packaging/testkit.sh
. "$(dirname "$0")/testkit.sh"

if [ -z "${VARNHOLT_DEB_INSIDE:-}" ]; then
  for c in cpack dpkg-deb dpkg-shlibdeps dpkg-gensymbols dpkg-architecture readelf; do
    command -v "$c" >/dev/null || { echo "skipped: $c is not installed (dpkg-dev, binutils)"; exit 77; }
  done
  rm -rf "$work"
  mkdir -p "$work"
  [ -n "${VARNHOLT_KEEP_PACKAGE_TEST:-}" ] || trap 'rm -rf "$work"' EXIT
  arch=$(dpkg --print-architecture)
  packages=$work/packages

  step "cpack -G DEB"
  quietly cpack -G DEB -B "$packages" --config "$build/CPackConfig.cmake" || fail "cpack failed"
  runtime=$packages/${runtime_name}_${version}_$arch.deb
  dev=$packages/libvarnholt-dev_${version}_$arch.deb
  tools=$packages/varnholt-tools_${version}_$arch.deb
  doc=$packages/varnholt-doc_${version}_all.deb
  for deb in "$runtime" "$dev" "$tools" "$doc"; do [ -f "$deb" ] || fail "no package ${deb##*/}"; done

  # contents DEB REGEX...: every file or link of DEB matches one pattern,
  # and every pattern one file.
  contents() {
    local deb=$1
    shift
    check_entries "${deb##*/}" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }')" "$@"
  }
  license=0
  has_licence "$source" && license=1
  # expected PACKAGE PATTERN...: the package's files, with its changelog
  # and copyright file.
  expected() {
    files=("${@:2}" "usr/share/doc/$1/changelog\.gz" "usr/share/doc/$1/copyright")
  }
  step "contents"
  # The library in the multiarch folder, as Debian's own libraries.
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  lib="usr/lib/$multiarch"
  expected "$runtime_name" "$lib/libvarnholt\.so\.$version" "$lib/libvarnholt\.so\.$major" \
    "usr/share/lintian/overrides/$runtime_name"
  contents "$runtime" "${files[@]}"
  expected libvarnholt-dev 'usr/include/varnholt/varnholt\.h' "$lib/libvarnholt\.so" "$lib/pkgconfig/varnholt\.pc" \
    "$lib/cmake/Varnholt/VarnholtConfig\.cmake" "$lib/cmake/Varnholt/VarnholtConfigVersion\.cmake" \
    "$lib/cmake/Varnholt/VarnholtTargets\.cmake" "$lib/cmake/Varnholt/VarnholtTargets-[a-z]+\.cmake"
  contents "$dev" "${files[@]}"
  programs=(varnholt-discover varnholt-devsim)
  [ "$agent" = no-agent ] || programs+=(varnholt-agent)
  tools_files=()
  for program in "${programs[@]}"; do tools_files+=("usr/bin/$program" "usr/share/man/man1/$program\.1\.gz"); done
  [ "$agent" = no-agent ] || tools_files+=("${unit//./\\.}" "${conffile//./\\.}" 'usr/share/lintian/overrides/varnholt-tools')
  # The dashboard's page, with its bundles, where the build made it (npm).
  if [ -d "$build/dashboard/www" ]; then
    for f in index.html app.js text.js records.js dashboard.css mqtt.min.js uPlot.iife.min.js uPlot.min.css NOTICES.txt; do
      [ -f "$build/dashboard/www/$f" ] || fail "the build's dashboard has no $f"
      tools_files+=("usr/share/varnholt/dashboard/${f//./\\.}")
    done
  fi
  expected varnholt-tools "${tools_files[@]}"
  contents "$tools" "${files[@]}"
  docs=('usr/share/doc/varnholt/README\.md')
  for f in "$source"/docs/*.md; do docs+=("usr/share/doc/varnholt/${f##*/}"); done
  docs+=('usr/share/doc/varnholt/performance-sweep\.svg')  # the plot that performance.md shows
  docs+=('usr/share/doc/varnholt/dashboard\.png')  # the picture that fleet.md shows
  [ $license -eq 0 ] || docs+=('usr/share/doc/varnholt/(LICENSE|LICENSE\.txt|LICENSE\.md|COPYING)')
  expected varnholt-doc "${docs[@]}"
  contents "$doc" "${files[@]}"
  [ "$(dpkg-deb --fsys-tarfile "$runtime" | tar -tvf - | awk '/libvarnholt\.so\.'"$major"' /{print $NF}')" = "libvarnholt.so.$version" ] ||
    fail "libvarnholt.so.$major does not point to libvarnholt.so.$version"
  [ "$(dpkg-deb --fsys-tarfile "$dev" | tar -tvf - | awk '/libvarnholt\.so /{print $NF}')" = "libvarnholt.so.$major" ] ||
    fail "libvarnholt.so does not point to libvarnholt.so.$major"

  step "metadata (dpkg-deb --info)"
  field() { dpkg-deb -f "$1" "$2"; }
  # The maintainer is the project's one setting, whatever the machine's
  # identity.
  maintainer=$(sed -n 's/^VARNHOLT_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
  [ -n "$maintainer" ] || fail "the build tree has no VARNHOLT_PACKAGE_MAINTAINER"
  for deb in "$runtime" "$dev" "$tools" "$doc"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "${deb##*/}: Version is $(field "$deb" Version), not $version"
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] ||
      fail "${deb##*/}: Maintainer is '$(field "$deb" Maintainer)', not the setting's '$maintainer'"
    description=$(field "$deb" Description)
    [ "$(grep -c '' <<<"$description")" -ge 3 ] || fail "${deb##*/} has no long description: $description"
    echo "${deb##*/}: $(field "$deb" Package) $(field "$deb" Version), $(head -1 <<<"$description")"
    echo "  Depends: $(field "$deb" Depends)"
  done
  # From dpkg-shlibdeps: the C and C++ runtimes, with versions.
  for deb in "$runtime" "$tools"; do
    for dep in libc6 libstdc++6; do
      [[ ", $(field "$deb" Depends)" == *", $dep (>= "[0-9]* ]] ||
        fail "${deb##*/} does not depend on $dep by version: $(field "$deb" Depends)"
    done
  done
  # The agent's client libraries (the broker's, the metrics'), from
  # dpkg-shlibdeps too.
  if [ "$agent" = agent ]; then
    for dep in libmosquitto1 libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0; do
      [[ ", $(field "$tools" Depends)" == *", $dep (>= "[0-9]* ]] ||
        fail "varnholt-tools does not depend on $dep by version: $(field "$tools" Depends)"
    done
  fi
  for deb in "$dev" "$tools"; do
    field "$deb" Depends | grep -F "$runtime_name (= $version)" >/dev/null ||
      fail "${deb##*/} does not depend on $runtime_name (= $version)"
  done
  [ -z "$(field "$doc" Depends)" ] || fail "varnholt-doc depends on $(field "$doc" Depends)"
  control=$work/control
  dpkg-deb -e "$runtime" "$control"
  [ "$(cat "$control/shlibs")" = "libvarnholt $major $runtime_name (>= $version)" ] ||
    fail "$runtime_name's shlibs file says: $(cat "$control/shlibs")"
  grep -x "activate-noawait ldconfig" "$control/triggers" >/dev/null || fail "$runtime_name has no ldconfig trigger"
  # The trigger refreshes the loader's cache: no maintainer script of the
  # runtime package calls ldconfig itself.
  for script in preinst postinst prerm postrm; do
    [ ! -e "$control/$script" ] || ! grep -w ldconfig "$control/$script" >/dev/null ||
      fail "$runtime_name's $script calls ldconfig beside the trigger"
  done
  # The symbols file names exactly the library's exports (-c4: any symbol
  # more or less fails), each with the version that brought it.
  [ -f "$control/symbols" ] || fail "$runtime_name has no symbols file"
  unpacked=$work/runtime-files
  dpkg-deb -x "$runtime" "$unpacked"
  (cd "$work" && dpkg-gensymbols -c4 -p"$runtime_name" -v"$version" -e"$unpacked/$lib/libvarnholt.so.$version" \
    -I"$control/symbols" -O"$work/symbols.now") || fail "$runtime_name's symbols file differs from the library's exports"
  # Debian's hardening: read-only relocations bound at load time, in the
  # library and the programs, where the tree was built with Debian's flags.
  tools_tree=$work/tools-files
  dpkg-deb -x "$tools" "$tools_tree"
  unhardened_note=
  if [ "$hardening" = hardened ]; then
    elves=("$unpacked/$lib/libvarnholt.so.$version")
    for program in "${programs[@]}"; do elves+=("$tools_tree/usr/bin/$program"); done
    for elf in "${elves[@]}"; do
      readelf -lW "$elf" | grep -w GNU_RELRO >/dev/null || fail "${elf##*/} has no read-only relocations (relro)"
      readelf -dW "$elf" | grep -E "\(BIND_NOW\)|\(FLAGS(_1)?\).* (BIND_)?NOW\b" >/dev/null ||
        fail "${elf##*/} is not bound at load time (-z now)"
    done
  else
    unhardened_note="the check of Debian's hardening (relro, -z now): this tree was configured without VARNHOLT_DEBIAN_BUILDFLAGS, so its packages are built without those flags"
    echo "note: skipping $unhardened_note"
  fi

  tools_control=$work/tools-control
  dpkg-deb -e "$tools" "$tools_control"
  if [ "$agent" = agent ]; then
    step "the agent's service and config file"
    # Every file under /etc is a conffile, and only those are.
    etc_files=$(dpkg-deb -c "$tools" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }' | grep '^/etc/' | sort)
    [ "$(sort "$tools_control/conffiles")" = "$etc_files" ] ||
      fail "varnholt-tools' conffiles ($(tr '\n' ' ' <"$tools_control/conffiles")) are not its files in /etc ($etc_files)"
    for script in postinst prerm postrm; do
      [ -x "$tools_control/$script" ] || fail "varnholt-tools has no $script for its service"
    done
    # Readable by all, so no secret: no password setting, commented out or not.
    [ "$(dpkg-deb -c "$tools" | awk -v f="./$conffile" '$6 == f { print $1 }')" = "-rw-r--r--" ] ||
      fail "$conffile is not mode 0644"
    ! grep -E '^[#[:space:]]*password[[:space:]]*=' "$tools_tree/$conffile" || fail "$conffile has a password setting"
    # No root, and the password only through the credential that systemd
    # copies from the root-only file.
    unit_file=$tools_tree/$unit
    grep -x 'DynamicUser=yes' "$unit_file" >/dev/null || fail "the service does not run as a user of its own"
    ! grep -E '^(User|Group)=' "$unit_file" || fail "the service names a user"
    grep -x 'LoadCredential=mqtt-password:/etc/varnholt/agent.password' "$unit_file" >/dev/null ||
      fail "the service does not load the password as a credential"
    grep -x -F "ExecStart=/usr/bin/varnholt-agent --config /etc/varnholt/agent.conf --password-file \${CREDENTIALS_DIRECTORY}/mqtt-password" \
      "$unit_file" >/dev/null || fail "the service's ExecStart: $(grep '^ExecStart=' "$unit_file")"
    ! grep -E '^Environment.*PASSWORD' "$unit_file" || fail "the service sets a password in its environment"
  fi

  lintian_ran=0
  if command -v lintian >/dev/null; then
    step "lintian"
    # No error and no warning. What the packages override has its reason
    # in a comment above it, in the override file they ship.
    report=$(lintian --display-level ">=warning" "$runtime" "$dev" "$tools" "$doc" 2>&1 | grep -v "^running with root" || true)
    [ -z "$report" ] || fail "lintian reports: $report"
    for deb in "$runtime" "$dev" "$tools" "$doc"; do
      while IFS= read -r entry; do
        [ -n "$entry" ] || continue
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./$entry" | awk -v file="${deb##*/}: $entry" '
          /^#/ { reason = 1; next }
          /^[[:space:]]*$/ { reason = 0; next }
          !reason { print file ": an override without a reason: " $0; bad = 1 }
          END { exit bad }' || fail "lintian overrides without a written reason"
      done <<<"$(dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "", $6); print $6 }' | grep '^usr/share/lintian/overrides/.' || true)"
    done
    lintian_ran=1
  else
    echo "note: lintian is not installed; the metadata was checked with dpkg-deb only"
  fi

  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v chroot >/dev/null; then
    echo "skipped: installing the packages needs root (a mount namespace with an overlay of the system)"
    exit 77
  fi
  set +e
  VARNHOLT_DEB_INSIDE=1 VARNHOLT_DEB_PACKAGES="$runtime $dev $tools $doc" \
    timeout 600 unshare -m --propagation private bash "$0" "$@"
  status=$?
  set -e
  [ $status -eq 0 ] || exit $status
  [ $lintian_ran -eq 1 ] || { echo "skipped: everything passed but lintian, which is not installed"; exit 77; }
  [ -z "$unhardened_note" ] || { echo "skipped: everything passed but $unhardened_note"; exit 77; }
  exit 0
fi

# ---- inside a mount namespace of our own: the fresh system --------------
root=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
  { echo "skipped: no overlay file system here (mount -t overlay failed)"; exit 77; }
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/usr/local"
mount --rbind /proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LC_ALL=C "$@"; }
status_of() { in_root dpkg-query -W -f="\${Status} \${Version}" "$1" 2>/dev/null; }

step "a system without Varnholt"
for p in "$runtime_name" libvarnholt-dev varnholt-tools varnholt-doc; do
  if [[ $(status_of "$p") == "install ok installed "* ]]; then
    echo "  $p is installed on this machine: purged in the test's system first"
    quietly in_root dpkg --purge "$p" || fail "cannot purge $p"
  fi
done
if in_root sh -c 'ls /usr/lib/libvarnholt* /usr/lib/*/libvarnholt* /usr/include/varnholt' >/dev/null 2>&1; then
  fail "the test's system holds Varnholt files without its packages"
fi

step "dpkg -i"
mkdir -p "$root/tmp/debs"
# shellcheck disable=SC2086
cp $VARNHOLT_DEB_PACKAGES "$root/tmp/debs/"
in_root sh -c 'dpkg -i /tmp/debs/*.deb' || fail "dpkg -i failed"
for p in "$runtime_name" libvarnholt-dev varnholt-tools varnholt-doc; do
  [ "$(status_of "$p")" = "install ok installed $version" ] || fail "$p is not installed at $version: $(status_of "$p")"
done
in_root ldconfig -p | grep -E "libvarnholt\.so\.$major .*=> (/usr)?/lib/" >/dev/null ||
  fail "the loader's cache has no libvarnholt.so.$major after installing"
discover=$(in_root sh -c 'command -v varnholt-discover') || fail "varnholt-discover is not on the PATH"
[ "$discover" = /usr/bin/varnholt-discover ] || fail "varnholt-discover is $discover"
programs=(varnholt-discover varnholt-devsim)
[ "$agent" = no-agent ] || programs+=(varnholt-agent)
for program in "${programs[@]}"; do
  ! readelf -d "$root/usr/bin/$program" | grep -E "\((RPATH|RUNPATH)\)" ||
    fail "the packaged $program carries a library search path"
done
for program in "${programs[@]}"; do
  [ "$(in_root "$program" --version)" = "$program $version" ] || fail "$program --version: $(in_root "$program" --version)"
  page=$(in_root man -w "$program") || fail "man finds no page for $program"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man finds $page for $program"
  warnings=$(in_root sh -c "MANWIDTH=80 man --warnings $program 2>&1 >/dev/null")
  [ -z "$warnings" ] || fail "man $program warns: $warnings"
done

if [ "$agent" = agent ]; then
  step "the agent's service, installed"
  in_root dpkg-query -W -f="\${Conffiles}\n" varnholt-tools | grep -E "^ /$conffile [0-9a-f]{32}$" >/dev/null ||
    fail "dpkg does not hold /$conffile as a conffile of varnholt-tools"
  # Installed, not enabled: the shipped config file names no broker.
  enabled=$(systemctl --root="$root" is-enabled varnholt-agent.service 2>&1 || true)
  [ "$enabled" = disabled ] || fail "the service is '$enabled' after installing, not disabled"
  # The shipped config file is read as it stands, and each of its
  # commented-out settings is an option of the agent. No network in
  # either run: the agent stops at its options.
  set +e
  said=$(unshare -n chroot "$root" /usr/bin/varnholt-agent --config "/$conffile" 2>&1)
  status=$?
  set -e
  if [ $status -ne 2 ] || [[ $said != *"--broker is needed"* ]]; then
    fail "varnholt-agent with the shipped config file: status $status, $said"
  fi
  sed -E 's/^# ([a-z-]+ = )/\1/' "$root/$conffile" >"$root/tmp/agent.conf"
  grep -E '^[a-z-]+ = ' "$root/tmp/agent.conf" >/dev/null || fail "$conffile gives no example setting"
  unshare -n chroot "$root" /usr/bin/varnholt-agent --config /tmp/agent.conf --help >/dev/null ||
    fail "the settings of $conffile, uncommented, are not all options of the agent"
  # systemd-analyze verify where it works here: first on a unit that
  # cannot be wrong, so that a machine where the command cannot run skips
  # the check instead of failing it.
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$root/tmp/probe.service"
  if probe=$(in_root timeout 60 systemd-analyze verify /tmp/probe.service 2>&1) && [ -z "$probe" ]; then
    report=$(in_root timeout 60 systemd-analyze verify "/$unit" 2>&1) ||
      fail "systemd-analyze verify refuses the service: $report"
    [ -z "$report" ] || fail "systemd-analyze verify warns about the service: $report"
    echo "  systemd-analyze verify: no warning"
  else
    echo "  skipped: systemd-analyze verify does not work here (${probe:-not installed})"
  fi
fi

uses_package() {  # PROGRAM inside the system: loads the packaged library
  in_root ldd "$1" | grep -E "libvarnholt\.so\.$major => (/usr)?/lib/([a-z0-9_]+-linux-gnu[a-z0-9_]*/)?libvarnholt\.so\.$major " >/dev/null ||
    fail "$1 does not load the packaged library: $(in_root ldd "$1" | grep varnholt)"
}
cp -r "$source/tests/interface/packaging/host" "$root/tmp/host"

step "a host built with pkg-config"
[ "$(in_root pkg-config --modversion varnholt)" = "$version" ] || fail "pkg-config gives $(in_root pkg-config --modversion varnholt)"
[ "$(in_root pkg-config --variable=prefix varnholt)" = /usr ] || fail "varnholt.pc names the prefix $(in_root pkg-config --variable=prefix varnholt)"
# shellcheck disable=SC2016
in_root sh -c 'cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags varnholt) -o /tmp/pc-host /tmp/host/host.c $(pkg-config --libs varnholt)' ||
  fail "the host did not build with pkg-config's flags"
uses_package /tmp/pc-host
in_root /tmp/pc-host || fail "the pkg-config-built host failed"

step "a host built with find_package(Varnholt $major.$minor)"
quietly in_root cmake -S /tmp/host -B /tmp/cmake-host -DVARNHOLT_REQUEST_VERSION="$major.$minor" \
  -DVARNHOLT_EXPECTED_VERSION="$version" || fail "the host project did not find the packaged Varnholt"
quietly in_root cmake --build /tmp/cmake-host || fail "the host did not build against the packaged Varnholt"
uses_package /tmp/cmake-host/package_host
in_root /tmp/cmake-host/package_host || fail "the CMake-built host failed"

step "varnholt-discover from the package in the lab"
# The lab runs outside the system; its host namespace runs the packaged
# program inside it. The simulator is the package's too.
cat >"$work/discover-in-package" <<EOF
#!/bin/sh
exec chroot "$root" /usr/bin/varnholt-discover "\$@"
EOF
chmod +x "$work/discover-in-package"
bash "$source/scripts/lab.sh" --id "$lab_id" --dir "$work/lab" --devsim "$root/usr/bin/varnholt-devsim" \
  --duration 300 --timeout 120 --fresh run "$source/tests/e2e/lab/discovery.conf" -- \
  python3 "$source/tests/e2e/lab/lab_check.py" discover --tool "$work/discover-in-package" --within 60 ||
  fail "the packaged varnholt-discover did not find the lab's devices as expected"

step "dpkg --purge"
if [ "$agent" = agent ]; then
  # As an administrator leaves it: the service enabled, its password file.
  quietly systemctl --root="$root" enable varnholt-agent.service || fail "systemctl enable failed"
  install -m 0600 /dev/null "$root/etc/varnholt/agent.password"
fi
quietly in_root dpkg --purge varnholt-tools varnholt-doc libvarnholt-dev "$runtime_name" || fail "dpkg --purge failed"
left=$(in_root sh -c 'ls -d /usr/lib/libvarnholt* /usr/lib/*/libvarnholt* /usr/include/varnholt /usr/lib/cmake/Varnholt \
  /usr/share/doc/varnholt* /usr/bin/varnholt-* /usr/share/man/man1/varnholt-* /etc/varnholt \
  /lib/systemd/system/varnholt-* /etc/systemd/system/*/varnholt-* /var/lib/systemd/deb-systemd-helper-*/*varnholt* \
  /var/lib/systemd/deb-systemd-helper-*/*/*varnholt* 2>/dev/null' || true)
[ -z "$left" ] || fail "left after purging: $left"
! in_root ldconfig -p | grep "libvarnholt" || fail "the loader's cache still names libvarnholt after purging"
echo "deb test: the packages of $version install, build hosts, find the lab's devices and purge cleanly"
