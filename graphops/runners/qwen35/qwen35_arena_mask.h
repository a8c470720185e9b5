#pragma once
// The arena mask filler now lives with the other pieces both batched arenas share; this
// name stays for code that still includes it here.

#include "runners/shared/arena_mask.h"
