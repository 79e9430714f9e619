# Shared steps of the project's commands.

# Debian packages the build, the tests and the fixtures' checks need.
DEBIAN_PACKAGES=(cmake g++ make pkg-config libvpx-dev libdav1d-dev libvorbis-dev libogg-dev libopus-dev python3-dev
                 libspeexdsp-dev vpx-tools libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev clang)
# The dav1d tool: make-references decodes the AV1 fixtures with it, the AV1 benchmarks compare with it.
DEBIAN_PACKAGES+=(dav1d)

# What `scripts/test --target windows` needs besides: the cross compiler, the assembler of libvpx
# and dav1d, dav1d's build system, 32-bit wine (on the i386 architecture) and dpkg-dev for
# `apt-get source`.
WINDOWS_DEBIAN_PACKAGES=(g++-mingw-w64-i686 nasm meson ninja-build wine wine32:i386 wine64 dpkg-dev)

install_dependencies() {
  local missing=()
  for package in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# The tests that read the real-world files of ../shared/peer-media (they skip when it is absent).
PEER_MEDIA_DIR="$top/../shared/peer-media"
REAL_WORLD_TESTS='PeerMedia|test_hardening_peer_'

# One line at the end of a run without the real-world files, so that nobody mistakes the run for
# the whole suite. Argument: what ctest printed (its list of tests that did not run).
report_skipped_real_world_tests() {
  [ -d "$PEER_MEDIA_DIR" ] && return 0
  local count
  count=$(grep -E '\(Skipped\)$' "$1" | grep -cE "$REAL_WORLD_TESTS" || true)
  [ "$count" -gt 0 ] && echo "skipped $count real-world file tests: ../shared/peer-media not found"
  return 0
}

job_count() { nproc 2>/dev/null || echo 2; }

# The build folder of a build kind (empty, address or thread). VP_BUILD_DIR, VP_BUILD_DIR_ADDRESS
# and VP_BUILD_DIR_THREAD put one elsewhere (a second checkout's CI run beside a working build).
build_dir_for() {
  case "$1" in
    "") echo "${VP_BUILD_DIR:-$top/build}" ;;
    address) echo "${VP_BUILD_DIR_ADDRESS:-$top/build-asan}" ;;
    thread) echo "${VP_BUILD_DIR_THREAD:-$top/build-tsan}" ;;
    *) echo "unknown sanitizer: $1 (address or thread)" >&2; exit 2 ;;
  esac
}

configure() {
  local dir=$1 sanitize=$2
  local python2_args=()
  if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix 2.7.18 2>/dev/null); then
    python2_args=(-DVP_PYTHON2_PREFIX="$prefix")
  fi
  # Configured every time (it takes seconds), so that a folder always builds the kind asked for.
  cmake -S "$top" -B "$dir" -DVP_SANITIZE="$sanitize" "${python2_args[@]}" >/dev/null
}

configure_and_build() {
  configure "$1" "$2"
  cmake --build "$1" -j "$(job_count)"
}

# Builds only the given targets and shows only what was rebuilt: nothing when all is current.
build_quietly() {
  local dir=$1; shift
  local status=0
  cmake --build "$dir" -j "$(job_count)" --target "$@" 2>&1 |
    grep -v -E '^\[ *[0-9]+%\] Built target |^g?make(\[[0-9]+\])?: (Entering|Leaving) directory' || true
  status=${PIPESTATUS[0]}
  return "$status"
}
