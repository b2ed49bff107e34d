// ----------------------------------------------------------------------------
// Platform interface: the keyboard.
//
// The back end follows key events as the windowing system receives them and reports which
// keys are down in the engine's key-code numbering.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// Fills 256 bytes indexed by key code: 0x80 for keys that are down, 0 otherwise.
void PlatformKeyboardReadState(uint8_t state[256]);
// Forgets every pressed key (window made or destroyed).
void PlatformKeyboardReset();
