#pragma once

#include <map>
#include <string>

#include "CoreTypes.h"
#include "Export.h"

namespace karvo {

// The server facts a connection learns at the handshake and login. The message buffers take
// the character set (and the writer the compact-double flag) from it.
struct KARVO_EXPORT ConnectionInformation {
    int protocolVersion = 69;
    bool compactDouble = false;
    VORNLocale locale = LOCALE_UNICODE;
    int delimitedIdentifiers = 0;
    std::wstring serverVersion;
    long long majorVersion = 0;
    long long minorVersion = 0;
    std::wstring serverDirectory;
    std::wstring jobNumber = L"-1";
    bool usingSharedMemory = false;
    int serverFeatureOptions = 32;
    bool disableOutputRedirect = false;

    // "<version text>|<server directory>": the version, its major and minor numbers (after
    // "Version ") and the directory.
    void parseServerVersion(std::wstring const& text);

    // The server's 8-bit character-set names (exact, case-sensitive) and their locales.
    static const std::map<std::string, VORNLocale> toVORNLocale;
};

} // namespace karvo
