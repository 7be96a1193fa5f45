// The proven worst-case stack of a firmware image (README.md): the whole tool's interface.
#pragma once

#include "bound.hpp"                // IWYU pragma: export
#include "compiler_data.hpp"        // IWYU pragma: export
#include "disassembly.hpp"          // IWYU pragma: export
#include "instruction_effects.hpp"  // IWYU pragma: export
#include "library_rules.hpp"        // IWYU pragma: export
#include "program.hpp"              // IWYU pragma: export
#include "report.hpp"               // IWYU pragma: export
