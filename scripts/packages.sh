# The Debian packages the project needs and the step that installs the
# missing ones; sourced by scripts/test and scripts/run (bash).
#
#   install_missing_packages native        what building and running need
#   install_missing_packages native i386   also the 32-bit x86 build's
#
# As root on a fresh Debian machine it runs apt-get for what is missing (and
# adds the i386 architecture when its packages are asked for); where
# everything is installed it does nothing.

NATIVE_PACKAGES=(cmake ninja-build g++ pkg-config qtbase5-dev libqt5serialport5-dev libeigen3-dev
    libgtest-dev libgmock-dev libbenchmark-dev sshpass liborocos-kdl-dev locales clang libclang-rt-14-dev
    libmodbus-dev socat clang-format iproute2)
I386_PACKAGES=(qemu-user g++-i686-linux-gnu qtbase5-dev:i386 libqt5serialport5-dev:i386
    libgtest-dev:i386 libgmock-dev:i386 liborocos-kdl-dev:i386 libmodbus-dev:i386)

install_missing_packages() {
    local want_i386=0 arg
    local missing=()
    for arg in "$@"; do
        [ "$arg" = i386 ] && want_i386=1
    done
    _have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
    local p
    for p in "${NATIVE_PACKAGES[@]}"; do _have_package "$p" || missing+=("$p"); done
    if [ "$want_i386" = 1 ]; then
        for p in "${I386_PACKAGES[@]}"; do _have_package "$p" || missing+=("$p"); done
    fi
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "== installing: ${missing[*]}"
    if [ "$(id -u)" != 0 ]; then
        echo "== missing packages and not root: run as root, or install them: ${missing[*]}" >&2
        return 1
    fi
    if [ "$want_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
