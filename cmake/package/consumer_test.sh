#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C consumer against it twice,
# through the CMake package and through pkg-config, then runs each.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Nothing of ggml is installed: it lives inside the library.
if find "$prefix" -iname '*ggml*' | grep -q .; then
  echo "ggml files were installed:"; find "$prefix" -iname '*ggml*'; exit 1
fi

cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/cmake-build/consumer"

pcdir=$(dirname "$(find "$prefix" -name graphops.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs graphops)
# shellcheck disable=SC2086
cc -std=c99 -o "$work/consumer-pc" "$here/consumer/consumer.c" $flags
LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir graphops)" "$work/consumer-pc"
