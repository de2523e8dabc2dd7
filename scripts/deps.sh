#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
set -euo pipefail

mapfile -t packages < <(grep -v '^#' "$(dirname "$0")/packages.txt" | grep -v '^$')

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update
    # The tests run Postfix only as private instances of their own; the package is asked to
    # leave the system's mail setup alone (no main.cf written, so its service has nothing to
    # start). Where postfix is installed already, its setup stays as it is.
    if [[ " ${missing[*]} " == *" postfix "* ]]; then
        echo "postfix postfix/main_mailer_type select No configuration" |
            $sudo_cmd debconf-set-selections
    fi
    # sudo resets the environment, so the variable goes through env.
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
