# Sourced by the other scripts: require_packages PKG... installs the Debian packages that are
# missing when run as root, and otherwise names the apt-get line to run and fails.
require_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# What every native build needs (umockdev fakes hidraw boards for the Linux platform's tests).
NATIVE_PACKAGES=(cmake make g++ libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
  libbenchmark-dev pkg-config umockdev libumockdev-dev)
# The Linux exchange benchmark: its comparison library (hidapi's hidraw backend) and strace, which
# counts its system calls. Benchmarks only.
BENCH_PACKAGES=(libhidapi-dev strace)
# The host-language tests in ctest: the Python package (pip, offline, into a virtual environment
# of Debian's Python; its wheel's libraries checked with readelf) and the README's C#
# declarations (Mono).
HOST_LANGUAGE_PACKAGES=(python3 python3-venv python3-pytest binutils mono-mcs mono-runtime)
# mirdaned: Beast/Asio (header-only), OpenSSL, libsystemd (its readiness and watchdog
# notifications) and toml++ (its configuration file, used header-only) to build it (nlohmann-json
# is native already); curl, openssl (the tests' self-signed certificate), systemd (systemd-analyze and
# systemd-sysusers check its unit) and python3-jsonschema (the HTTP tests check every answer
# against the API document) for its tests.
DAEMON_PACKAGES=(libboost-dev libssl-dev libsystemd-dev libtomlplusplus-dev curl openssl systemd python3-jsonschema)
# mirdaned's MQTT bridge: libmosquitto to build it (found through pkg-config); for its tests and
# benchmark Debian's broker, its command-line clients (mosquitto_passwd makes the tests' password
# file) and paho for Python.
MQTT_PACKAGES=(libmosquitto-dev pkg-config mosquitto mosquitto-clients python3-paho-mqtt)
# The install, README and package tests: python3 runs them, pkg-config and the compilers build
# the README's programs, dpkg-shlibdeps and file let CPack find the package's dependencies,
# lintian and shellcheck check the package and its scripts, systemd's systemctl enables its unit
# in the throwaway root it is installed into, man renders the manual page.
PACKAGE_CHECK_PACKAGES=(python3 gcc pkgconf dpkg-dev file lintian shellcheck systemd man-db)

# What the Windows cross-build and its runs under Wine need (mirdaned.exe: Boost's, toml++'s and
# nlohmann-json's headers); python3 runs the README's C quick start against the zip and drives
# mirdaned.exe over HTTP.
WINDOWS_PACKAGES=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest
  libcli11-dev libboost-dev libtomlplusplus-dev nlohmann-json3-dev python3)
# mirdaned's web panel in a real browser (Debian's headless Chromium through Selenium) and the
# README's lab power daemon recipe (pdudaemon's local-command driver, curl per switch).
PANEL_AND_LAB_PACKAGES=(chromium chromium-driver python3-selenium pdudaemon curl)
