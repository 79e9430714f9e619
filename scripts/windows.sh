# The steps of `scripts/test --target windows`: the 32-bit Windows build, cross-compiled with
# mingw-w64 against the dependencies built from Debian's own source packages, tested under wine.

# The Debian source packages cross-built for Windows, in build order.
WINDOWS_SOURCE_PACKAGES=(libogg libvorbis opus libvpx dav1d speexdsp googletest)
WINDOWS_HOST=i686-w64-mingw32
# Every C and C++ object, the dependencies' included, uses SSE arithmetic, as on x86-64.
WINDOWS_ARCH_FLAGS="-msse2 -mfpmath=sse"

# deb-src entries beside the machine's deb entries, so that `apt-get source` finds the packages.
add_debian_source_entries() {
  local sources=/etc/apt/sources.list.d/debian.sources
  local source_entries=/etc/apt/sources.list.d/debian-src.sources
  [ -f "$source_entries" ] && return 0
  if [ -f "$sources" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$sources" > "$source_entries"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > /etc/apt/sources.list.d/debian-src.list
  fi
}

# The cross compiler, nasm (the assembly of libvpx and dav1d), meson (dav1d's build) and wine
# (32-bit, with the i386 architecture).
install_windows_dependencies() {
  local missing=()
  for package in "${WINDOWS_DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  local have_sources=1
  apt-cache showsrc libogg 2>/dev/null | grep -q '^Version:' || have_sources=0
  [ ${#missing[@]} -eq 0 ] && [ $have_sources -eq 1 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing for the Windows build: ${missing[*]:-} ${have_sources/1/}(run as root to install)" >&2
    return 1
  fi
  add_debian_source_entries
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The newest version of a source package that apt knows.
source_package_version() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# The folder of the cross-built libraries: keyed by the source versions, the compiler's version
# and this recipe, so that any change among them builds afresh and nothing else does.
windows_dependency_prefix() {
  local key=""
  for package in "${WINDOWS_SOURCE_PACKAGES[@]}"; do key+="$package=$(source_package_version "$package") "; done
  key+="$($WINDOWS_HOST-gcc-posix -dumpfullversion) $WINDOWS_ARCH_FLAGS "
  key+="$(declare -f fetch_source build_autotools_package build_libvpx build_dav1d build_googletest cross_build_dependencies)"
  key+="$(cat "$top/cmake/mingw-i686.cmake")"
  local digest
  digest=$(printf '%s' "$key" | sha1sum | cut -c1-16)
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/videoplayer-windows-deps/$digest"
}

# Unpacks a source package into the work folder; prints the source tree's path.
fetch_source() {
  local package=$1 work=$2
  (cd "$work" && apt-get source -qq "$package" >/dev/null 2>&1) || { echo "apt-get source $package failed" >&2; return 1; }
  find "$work" -maxdepth 1 -mindepth 1 -type d -name "${3:-$package}-*" | head -n 1
}

# A library of an autotools source package: static only, no programs, tests or documentation.
build_autotools_package() {
  local package=$1 tree_name=$2 prefix=$3 work=$4 cflags=$5
  shift 5
  local tree
  tree=$(fetch_source "$package" "$work" "$tree_name")
  (cd "$tree" && CC=$WINDOWS_HOST-gcc-posix CFLAGS="-O2 $WINDOWS_ARCH_FLAGS $cflags" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
     ./configure --host=$WINDOWS_HOST --prefix="$prefix" --enable-static --disable-shared "$@" >configure.log 2>&1 &&
   make -j "$(job_count)" >make.log 2>&1 && make install >install.log 2>&1) \
    || { echo "building $package failed; see $tree/*.log" >&2; return 1; }
}

# The codec features of Debian's own libvpx build (10- and 12-bit VP9 among them), so that both
# builds decode alike.
build_libvpx() {
  local prefix=$1 work=$2 tree
  tree=$(fetch_source libvpx "$work")
  (cd "$tree" && CROSS=$WINDOWS_HOST- CFLAGS="$WINDOWS_ARCH_FLAGS" CXXFLAGS="$WINDOWS_ARCH_FLAGS" \
     ./configure --target=x86-win32-gcc --prefix="$prefix" --enable-static --disable-shared \
       --disable-examples --disable-tools --disable-docs --disable-unit-tests --as=nasm \
       --enable-postproc --enable-vp9-postproc --enable-vp9-highbitdepth --enable-multi-res-encoding \
       --enable-temporal-denoising --enable-vp9-temporal-denoising >configure.log 2>&1 &&
   make -j "$(job_count)" >make.log 2>&1 && make install >install.log 2>&1) \
    || { echo "building libvpx failed; see $tree/*.log" >&2; return 1; }
}

# dav1d as Debian builds it (release, 8- and 16-bit pictures, its assembly), as a static library
# whose dav1d.pc the build finds as it finds the others'. It makes its threads with the Win32 API.
build_dav1d() {
  local prefix=$1 work=$2 tree
  tree=$(fetch_source dav1d "$work")
  cat > "$tree/mingw-i686.ini" <<EOF
[binaries]
c = '$WINDOWS_HOST-gcc-posix'
ar = '$WINDOWS_HOST-ar'
strip = '$WINDOWS_HOST-strip'
windres = '$WINDOWS_HOST-windres'
nasm = 'nasm'

[built-in options]
c_args = [$(printf "'%s', " $WINDOWS_ARCH_FLAGS)]

[host_machine]
system = 'windows'
cpu_family = 'x86'
cpu = 'i686'
endian = 'little'
EOF
  (PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" meson setup "$tree/build" "$tree" --cross-file "$tree/mingw-i686.ini" \
     --prefix="$prefix" --libdir=lib --buildtype=release --default-library=static -Denable_tools=false \
     -Denable_tests=false -Denable_examples=false -Denable_docs=false >"$tree/configure.log" 2>&1 &&
   ninja -C "$tree/build" -j "$(job_count)" >"$tree/make.log" 2>&1 &&
   ninja -C "$tree/build" install >"$tree/install.log" 2>&1) \
    || { echo "building dav1d failed; see $tree/*.log" >&2; return 1; }
}

build_googletest() {
  local prefix=$1 work=$2 tree
  tree=$(fetch_source googletest "$work")
  (cmake -S "$tree" -B "$tree/build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
     -Dgtest_build_tests=OFF -Dgmock_build_tests=OFF >"$tree/configure.log" 2>&1 &&
   cmake --build "$tree/build" -j "$(job_count)" >"$tree/make.log" 2>&1 &&
   cmake --install "$tree/build" >"$tree/install.log" 2>&1) \
    || { echo "building googletest failed; see $tree/*.log" >&2; return 1; }
}

# Builds the libraries into the cache folder unless they are there already; prints the folder.
# The independent ones build side by side, which matters most on a machine with few cores.
cross_build_dependencies() {
  local prefix
  prefix=$(windows_dependency_prefix)
  if [ -f "$prefix/complete" ]; then echo "$prefix"; return 0; fi
  local work
  work=$(mktemp -d)
  rm -rf "$prefix" && mkdir -p "$prefix"
  echo "cross-building the Windows dependencies into $prefix" >&2
  local pids=()
  # libvorbis's configure gives -ffast-math to Linux hosts only; the references were made so.
  (build_autotools_package libogg libogg "$prefix" "$work" "" &&
   build_autotools_package libvorbis libvorbis "$prefix" "$work" "-ffast-math -mno-ieee-fp" \
     --disable-docs --disable-examples --disable-oggtest) & pids+=($!)
  build_autotools_package opus opus "$prefix" "$work" "" --disable-doc --disable-extra-programs & pids+=($!)
  build_autotools_package speexdsp speexdsp "$prefix" "$work" "" --disable-examples & pids+=($!)
  build_libvpx "$prefix" "$work" & pids+=($!)
  build_dav1d "$prefix" "$work" & pids+=($!)
  build_googletest "$prefix" "$work" & pids+=($!)
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ $failed -ne 0 ]; then echo "the Windows dependencies did not build (sources kept in $work)" >&2; return 1; fi
  rm -rf "$work"
  touch "$prefix/complete"
  # Libraries of other versions or recipes not made for a week: no checkout is using them.
  find "$(dirname "$prefix")" -mindepth 1 -maxdepth 1 -type d ! -path "$prefix" -mtime +7 -exec rm -rf {} +
  echo "$prefix"
}

configure_and_build_windows() {
  local dir=$1 prefix=$2
  # CMake keeps what pkg-config said in its cache: libraries of another key configure afresh.
  if [ "$(cat "$dir/dependencies-used" 2>/dev/null)" != "$prefix" ]; then
    rm -f "$dir/CMakeCache.txt"
    mkdir -p "$dir" && echo "$prefix" > "$dir/dependencies-used"
  fi
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
    cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
      -DVP_WINDOWS_DEPENDENCIES="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR="$top/scripts/wine-run" >/dev/null
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" cmake --build "$dir" -j "$(job_count)"
}

# wine's settings folder for the tests, made once before the build lists the test cases (so
# that parallel tests do not race to make it). Wine's add-on installers stay off: no dialogs.
prepare_wine_prefix() {
  export WINEPREFIX="$1/wine"
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
  export WINEDEBUG=-all
  mkdir -p "$1"
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  WINEARCH=win32 wineboot --init >/dev/null 2>&1 </dev/null || true
  wineserver --wait 2>/dev/null || true
}
