// The library-wide event sink that qv_init registers.
#pragma once

// Forwards an event to the host's chat callback, when one is set.
void err_forward(int level, const char* text, void* context);
