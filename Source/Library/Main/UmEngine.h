// ----------------------------------------------------------------------------
// UmEngine - start-up and shut-down of the whole engine and the report of the machine
// written at start-up. The life-cycle state and the public-call lock are in UmEngineState.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "UmEngineState.h"

// ---------------------------------------------------------------- Start-up pieces
int LogSystemInformation();
