#pragma once

#include <map>
#include <string>

#include "CoreTypes.h"

namespace karvo {

// Static functions that write and decode single list items; never instantiated.
class DBList {
public:
    DBList() = delete;

    // Names of the server's character sets, built once at load; "unknown" marks a set
    // without a locale. Only toUnixLocale decides what the core can convert.
    static const std::map<VORNLocale, std::string> toWinLocale;
    static const std::map<VORNLocale, std::string> toUnixLocale;
    static const std::map<VORNLocale, std::string> toICONVLocale;

    // The POSIX name of a character set straight from the constant rows (null without a
    // row), safe to call before the maps above are built.
    static const char* unixLocaleName(VORNLocale locale);

    // Shared empty texts that readers hand out, borrowed, for null items.
    static const std::string emptyString;
    static const std::wstring emptyWString;
};

} // namespace karvo
