#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, only when
# something is missing, so repeated runs cost a few dpkg queries.
#   install-deps.sh           what the builds and the test suite need
#   install-deps.sh --bench   that, and what only scripts/bench.sh needs
#   install-deps.sh --demo    only what scripts/demo.sh needs: the native
#                             compiler, CMake, the tools' header-only
#                             libraries, and the lab's iproute2 and Python
#   install-deps.sh --fleet-demo
#                             that, and what scripts/demo.sh --fleet adds:
#                             the broker, its clients, the agent's client
#                             libraries (libmosquitto, found with pkg-config,
#                             and prometheus-cpp) and openssl, and Node.js
#                             with npm for the dashboard
#   install-deps.sh --browser only Chromium (scripts/demo.sh --fleet --screenshot)
set -euo pipefail

packages=(cmake g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev g++-mingw-w64-i686 wine wine32:i386
          iproute2 python3 valgrind procps pkgconf
          # the dissector's test: a capture in the lab, read back by tshark
          tshark tcpdump
          # the tools' JSON and options, the tests' reading of the shared cases (header-only)
          nlohmann-json3-dev libcli11-dev
          # the C# binding's tests: Mono's compiler and runtime
          mono-mcs mono-devel
          # the NuGet package: packed and installed by nuget, its host project built by xbuild
          nuget mono-xbuild unzip
          # the Python package: a virtual environment to install it into, its type check
          python3-venv mypy
          # the check of every shell script of the tree
          shellcheck
          # the packages' tests: dpkg-shlibdeps, dpkg-buildflags, lintian, man,
          # and mandoc, whose lint reads the manual pages
          dpkg-dev lintian man-db mandoc
          # the watch's lab test: requests dropped in a lab namespace, so that sends fail
          nftables
          # the fleet: the broker and its clients for the tests, the client
          # library of the agent and the fleet view (libssl-dev: the agent checks
          # its TLS files), openssl for the tests' certificates
          mosquitto mosquitto-clients libmosquitto-dev libssl-dev openssl
          # the agent's metrics: prometheus-cpp's client library and HTTP server;
          # promtool and a Prometheus server for their tests
          prometheus-cpp-dev prometheus
          # the dashboard's browser tests: Debian's Chromium, headless
          chromium
)
# Node.js and npm, for the dashboard (npm ci at build time, node's test
# runner): Debian's nodejs and npm where neither command is there; a
# Node.js installed otherwise (with its own npm) is left as it is.
node_packages=(nodejs npm)
# Only for the benchmarks (scripts/bench.sh), not the test suite:
# matplotlib draws the plot of docs/performance.md.
bench_packages=(python3-matplotlib)
# The demo builds the library and the tools natively, without the tests or
# the benchmarks, and runs them in a lab (scripts/lab.sh: ip, and Python
# for its configuration and logs).
demo_packages=(cmake g++ make nlohmann-json3-dev libcli11-dev iproute2 python3 procps)
# The fleet demo: the broker (its lab's certificates from openssl, its
# password file from mosquitto_passwd), and the agent built over
# libmosquitto, OpenSSL and prometheus-cpp.
fleet_demo_packages=(mosquitto mosquitto-clients libmosquitto-dev libssl-dev prometheus-cpp-dev pkgconf openssl)
case ${1:-} in
  "") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  --fleet-demo) packages=("${demo_packages[@]}" "${fleet_demo_packages[@]}") ;;
  --browser) packages=(chromium) ;;
  *) echo "usage: install-deps.sh [--bench | --demo | --fleet-demo | --browser]" >&2; exit 2 ;;
esac

case ${1:-} in
  "" | --bench | --fleet-demo) command -v node >/dev/null && command -v npm >/dev/null || packages+=("${node_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether unprivileged users may capture; the answer
# is no (the default), given beforehand so that nothing is asked.
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
fi
# Wine's 32-bit half needs the i386 architecture; the demo has no Wine.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
  $SUDO dpkg --add-architecture i386
fi
# The broker's package and Prometheus' would start their servers in the
# machine's own network namespace (Prometheus scraping itself there); the
# tests start theirs in namespaces of their own, so their services are
# kept from starting (policy-rc.d while installing, then disabled where
# systemd runs).
servers=()
for service in mosquitto prometheus; do
  [[ " ${missing[*]} " == *" $service "* ]] && servers+=("$service")
done
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ${#servers[@]} -gt 0 ] && [ ! -e $policy ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
  $SUDO chmod 755 $policy
  own_policy=1
  # Removed also when the installation fails.
  trap '$SUDO rm -f $policy' EXIT
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ $own_policy -eq 1 ]; then $SUDO rm -f $policy; trap - EXIT; fi
if [ ${#servers[@]} -gt 0 ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  for service in "${servers[@]}"; do
    $SUDO systemctl disable --now "$service.service" || true
  done
fi
