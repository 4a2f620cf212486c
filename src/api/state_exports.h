// The library-wide event sink that qv_init registers.
#pragma once

// Forwards an event to the host's chat callback, when one is set.
void err_forward(int level, const char* text, void* context);
// Whether err_forward has anyone to forward to: without a chat callback no
// event text is made.
bool err_forward_wanted();
