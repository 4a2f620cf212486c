#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lies there, builds
# the example host against the installed package both ways (pkg-config and
# find_package) and runs both, and the installed qvcli, against the installed
# qvswitch.
# install_test.sh SOURCE_DIR BUILD_DIR C_COMPILER "C_FLAGS" "LINKER_FLAGS"
source_dir=$1
build_dir=$2
cc=$3
cflags=$4
ldflags=$5
source "$source_dir/tests/scripts/switch_helpers.sh"

prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" || fail "install: $(cat "$scratch/install.log")"

libdir=$(dirname "$(find "$prefix" -name 'libqvapi32a.so' | head -1)")
[[ -d $libdir ]] || fail "no libqvapi32a.so under $prefix"
for f in "$prefix/include/qvapi.h" "$prefix/include/qvclient.h" "$prefix/bin/qvswitch" "$prefix/bin/qvcli" \
         "$prefix/share/qvapi32a/message.cfg" "$prefix/share/qvapi32a/examples/host.c" \
         "$prefix/share/qvapi32a/examples/qvbroker.ini" "$libdir/pkgconfig/qvapi32a.pc" \
         "$libdir/cmake/qvapi32a/qvapi32aConfig.cmake" "$libdir/cmake/qvapi32a/qvapi32aConfigVersion.cmake"; do
  [[ -e $f ]] || fail "not installed: $f"
done
# A versioned library whose SONAME is the major version.
soname=$(objdump -p "$libdir/libqvapi32a.so" | sed -n 's/^ *SONAME *//p')
[[ $soname == libqvapi32a.so.0 ]] || fail "SONAME is '$soname'"
[[ -L $libdir/libqvapi32a.so && -L $libdir/$soname ]] || fail "no version links"
ls "$libdir"/libqvapi32a.so.0.* >/dev/null || fail "no versioned file"

examples="$prefix/share/qvapi32a/examples"
# pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs qvapi32a)"
read -r -a extra_c <<<"$cflags"
read -r -a extra_ld <<<"$ldflags"
"$cc" "${extra_c[@]}" -o "$scratch/host_pc" "$examples/host.c" "${pc_flags[@]}" "${extra_ld[@]}" \
  || fail "the example does not build with pkg-config"
# find_package.
cmake -S "$examples" -B "$scratch/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$scratch/cmake.log" 2>&1 \
  || fail "find_package: $(cat "$scratch/cmake.log")"
cmake --build "$scratch/cmake_build" >>"$scratch/cmake.log" 2>&1 || fail "build: $(cat "$scratch/cmake.log")"

# Both run against the installed switch; the installed qvcli finds its library.
start_switch "$prefix/bin/qvswitch" --user SRC00001=secret
settings_for "$scratch/qvdir" "$switch_port"
cd "$scratch"
for host in "$scratch/host_pc" "$scratch/cmake_build/host"; do
  out=$(LD_LIBRARY_PATH="$libdir" QVDIR="$scratch/qvdir" "$host" "installed") || fail "$host: $out"
  grep -q '^fetched document [0-9]*: installed$' <<<"$out" || fail "$host: $out"
done
out=$("$prefix/bin/qvcli" --dir "$scratch/qvdir" status) || fail "installed qvcli: $out"
grep -q '^connection *open$' <<<"$out" || fail "installed qvcli: $out"
echo "install: passed"
