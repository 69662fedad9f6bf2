#pragma once

#include <string>

namespace karvo {

// A file name as the file system takes it: UTF-8. False for text that has no UTF-8 form
// (a lone surrogate, a value beyond U+10FFFF) or holds a NUL, which would name another file.
bool fileNameBytes(std::wstring const& name, std::string& out);

// Trace text as UTF-8 whatever the process locale; what is no character becomes '?'.
std::string traceBytes(std::wstring const& text);

// Text for the secure connection library and the shared-memory library: each character
// narrowed through the process locale, '#' for one without an 8-bit form (and for NUL,
// which would cut the text short).
std::string narrowWithLocale(std::wstring const& text);

} // namespace karvo
