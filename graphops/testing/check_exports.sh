#!/usr/bin/env bash
# The shared library exports the C API and nothing else, and every name it must export.
set -euo pipefail
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
names=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//' | sort -u)
# The names the linker script exports (its global list, globs allowed) and nothing else.
allowed=$(awk '/global:/{on=1;next} /local:/{on=0} on' "$here/../exports.map" | tr -d ' ;' | grep . |
  sed 's/[.]/\\./g; s/[*]/.*/g; s/^/^/; s/$/$/' | paste -sd'|')
bad=$(echo "$names" | grep -v -E "$allowed" || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; echo "$bad" | head -n 40
  exit 1
fi
missing=$(comm -23 <(grep -v '^#' "$here/expected_exports.txt" | grep . | sort -u) <(echo "$names"))
if [ -n "$missing" ]; then
  echo "missing exports:"; echo "$missing"
  exit 1
fi
echo "exports ok: $(echo "$names" | grep -c .) names"
