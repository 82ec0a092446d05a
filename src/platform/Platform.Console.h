#pragma once

namespace platform {

// The console shows our UTF-8 text as text (Windows' console takes the OEM code page
// unless told otherwise); nothing to do elsewhere.
void UseUtf8Console();

}  // namespace platform
