#!/usr/bin/env bash
# The shared library exports the C API and nothing else, and every name it must export.
set -euo pipefail
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
names=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//' | sort -u)
bad=$(echo "$names" | grep -v -E '^(VXGgml_|vxg_|h3_|ggml_prec_set_acc$|ggml_prec_set_src$|ggml_rope_set_offset$|ggml_flash_attn_ext_set_n_kv_max$|ggml_lightning_indexer$|ggml_compute_forward_lightning_indexer$)' || true)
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
