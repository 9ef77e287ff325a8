#!/usr/bin/env bash
# Runs pip without any network: with root in a network namespace of its own
# that has none at all, and always with no index, so that a build that asks
# for anything it does not carry fails here as it would on a machine
# without a network.
#   offline_pip.sh PIP ARGUMENT...
set -euo pipefail
pip=$1
shift
offline=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then offline=(unshare -n); fi
echo "--- pip $* ${offline[*]:+(in a namespace without a network)}"
env -u PIP_FIND_LINKS PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 \
  timeout 120 "${offline[@]}" "$pip" "$@"
