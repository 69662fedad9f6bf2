/*
 * Moves bytes to and from a server through shared memory, using six functions looked up at run
 * time in a library from the server's directory. loadTOLVshm checks and loads that library once
 * under a lock and fills the global function pointers that all sockets share. It has to succeed
 * before a socket is constructed, because the constructor creates the handle through those
 * pointers and otherwise leaves it null. After that come connect, then send and receive on whole
 * buffers, and close, which gives the handle back. Socket failures return a code and set
 * errorMessage, while the reason for a failed load is kept for lastLoadError.
 */
#include "SharedMemorySocket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreException.h"
#include "TransportText.h"
#include "Utilities.h"

namespace karvo {

// These are null until a load succeeds. A load that finds only some of the functions clears all
// six again.
SharedMemoryInitFunction sm_pfnSharedMemoryInit = nullptr;
SharedMemoryInitWithNameFunction sm_pfnSharedMemoryInitWithName = nullptr;
SharedMemoryConnectFunction sm_pfnSharedMemoryConnect = nullptr;
SharedMemoryReadFunction sm_pfnSharedMemoryRead = nullptr;
SharedMemoryWriteFunction sm_pfnSharedMemoryWrite = nullptr;
SharedMemoryCloseFunction sm_pfnSharedMemoryClose = nullptr;

// A handle that is not null also marks the library as loaded; the holder's destructor closes it at
// program exit.
SharedMemorySocket::LibraryHolder SharedMemorySocket::sm_hModTOLVshm;

namespace {

// A static inside a function is created on first use and thread-safely, so the lock works even if
// it is needed during static initialization.
std::mutex& loadLock() {
    static std::mutex m;
    return m;
}

// Gives out a reference to shared text, so use it only while holding loadLock.
std::wstring& loadErrorText() {
    static std::wstring text;
    return text;
}

void clearPointers() {
    sm_pfnSharedMemoryInit = nullptr;
    sm_pfnSharedMemoryInitWithName = nullptr;
    sm_pfnSharedMemoryConnect = nullptr;
    sm_pfnSharedMemoryRead = nullptr;
    sm_pfnSharedMemoryWrite = nullptr;
    sm_pfnSharedMemoryClose = nullptr;
}

template <typename F>
bool resolve(void* library, const char* name, F& out) {
    // Written even when the lookup fails, so out is then null and keeps no earlier value.
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

// The folder comes from the server's handshake, so any local process that answers on the
// port could name one of its own. Only a library that no other user can have placed or
// changed is loaded: the file and every folder above it belong to root or to this user and
// no group or other user may write them (a sticky folder of root's, like /tmp, excepted:
// nobody can replace another's entries there). Empty when trusted, else the reason; real
// is the path with every link resolved, the one to load.
std::wstring untrustedBecause(std::string const& path, std::string& real) {
    // With a null second argument realpath allocates the result, which is why it is freed below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return L"its real path cannot be found";
    real = resolved;
    std::free(resolved);
    std::string at = real;
    uid_t me = ::geteuid();
    bool file = true;
    // Climbs one level per pass: /opt/srv/bin/lib.so, /opt/srv/bin, /opt/srv, /opt, then /. The
    // first entry that breaks a rule ends the walk.
    for (;;) {
        struct stat info{};
        if (::stat(at.c_str(), &info) != 0) return L"cannot examine " + widenBytes(at);
        if (info.st_uid != 0 && info.st_uid != me) return widenBytes(at) + L" belongs to another user";
        bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The exception holds for folders only, never for the library file. A root folder with
        // mode 1777 passes, one with mode 0777 does not.
        bool stickyOfRoot = !file && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
        if (othersWrite && !stickyOfRoot) return widenBytes(at) + L" can be written by others";
        // Tested after the checks, so the root folder is examined as well.
        if (at == "/") return L"";
        size_t slash = at.rfind('/');
        // For "/opt" the slash is at 0 and substr would give an empty string, so "/" is set by
        // hand.
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
        file = false;
    }
}

// The library counts in signed 32 bits.
constexpr size_t MAX_PIECE = INT_MAX;

} // namespace

SharedMemorySocket::LibraryHolder::~LibraryHolder() {
    closeLibrary(handle);
    handle = nullptr;
}

// Returns a copy made under the lock. It is empty after a successful load.
std::wstring SharedMemorySocket::lastLoadError() {
    std::lock_guard<std::mutex> guard(loadLock());
    return loadErrorText();
}

void* SharedMemorySocket::loadTOLVshm(std::wstring const& serverDirectory) {
    std::lock_guard<std::mutex> guard(loadLock());
    // Once loaded, the same library serves later calls, whatever directory they pass.
    if (sm_hModTOLVshm.handle != nullptr) return sm_hModTOLVshm.handle;
    std::wstring& reason = loadErrorText();
    std::wstring wide = serverDirectory + L"/bin/libtolvshm.so";
    std::string path;
    if (!fileNameBytes(wide, path)) {
        reason = L"The shared-memory library path is not a valid file name";
        return nullptr;
    }
    // Opening the file first gives an ordinary system error text for a missing or unreadable file.
    FILE* probe = std::fopen(path.c_str(), "re");
    if (probe == nullptr) {
        // Saved at once, because later calls may change errno.
        int error = errno;
        const char* text = std::strerror(error);
        reason = L"Cannot open " + wide + L": " + widenBytes(text, std::strlen(text));
        return nullptr;
    }
    std::fclose(probe);
    std::string real;
    std::wstring untrusted = untrustedBecause(path, real);
    if (!untrusted.empty()) {
        reason = L"The shared-memory library " + wide + L" is not loaded: " + untrusted;
        return nullptr;
    }
    // Loads the resolved path that was examined, so the links are not followed a second time.
    // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call.
    void* library = ::dlopen(real.c_str(), RTLD_NOW);
    if (library == nullptr) {
        const char* text = ::dlerror();
        reason = L"Cannot load " + wide + L": " + (text ? widenBytes(text, std::strlen(text)) : std::wstring(L"unknown error"));
        return nullptr;
    }
    bool all = resolve(library, "SharedMemory_Initialize", sm_pfnSharedMemoryInit) &&
               resolve(library, "SharedMemory_InitializeWithName", sm_pfnSharedMemoryInitWithName) &&
               resolve(library, "SharedMemory_Connect", sm_pfnSharedMemoryConnect) &&
               resolve(library, "SharedMemory_Read", sm_pfnSharedMemoryRead) &&
               resolve(library, "SharedMemory_Write", sm_pfnSharedMemoryWrite) &&
               resolve(library, "SharedMemory_Close", sm_pfnSharedMemoryClose);
    if (!all) {
        // The chain stops at the first missing function, with the earlier pointers already set.
        // They must be cleared before the library closes, or they would point into unloaded code.
        clearPointers();
        closeLibrary(library);
        reason = L"The shared-memory library " + wide + L" lacks one of its functions";
        return nullptr;
    }
    reason.clear();
    // Set last, so the early return above can only see a library with all six functions.
    sm_hModTOLVshm.handle = library;
    return library;
}

// Reports no failure itself: a missing library or an exception leaves the handle null, and connect
// then returns SOCKET_NOT_INITIALIZED. An empty name selects the initializer without a name.
SharedMemorySocket::SharedMemorySocket(unsigned int jobNumber, std::wstring const& name, unsigned int connectArgument)
    : handle(nullptr), connectArgument(connectArgument) {
    try {
        std::string narrow = narrowWithLocale(name);
        if (!narrow.empty()) {
            if (sm_pfnSharedMemoryInitWithName != nullptr) sm_pfnSharedMemoryInitWithName(&handle, jobNumber, narrow.c_str());
        } else if (sm_pfnSharedMemoryInit != nullptr) {
            sm_pfnSharedMemoryInit(&handle, jobNumber);
        }
    } catch (...) {
        handle = nullptr;
    }
}

SharedMemorySocket::~SharedMemorySocket() { close(); }

int SharedMemorySocket::connect(timeval const*) {
    // A handle can only come from a loaded library, so the function pointer below needs no test of
    // its own.
    if (handle == nullptr) {
        errorMessage = L"Shared memory not initialized";
        return SOCKET_NOT_INITIALIZED;
    }
    int status = 0;
    short result = sm_pfnSharedMemoryConnect(handle, connectArgument, 12, &status);
    if (result == 0) return SOCKET_OK;
    errorMessage = L"Connection to shared memory failed";
    // A library that fails without a status must not read as a success.
    return status != 0 ? status : static_cast<int>(result);
}

// Succeeds only when the whole length has arrived; a length of 0 succeeds without calling the
// library. After a failure the buffer may already hold part of the data.
int SharedMemorySocket::receive(unsigned char* buffer, size_t length, timeval const*) {
    if (handle == nullptr) {
        errorMessage = L"Shared memory not initialized";
        return SOCKET_NOT_INITIALIZED;
    }
    size_t got = 0;
    while (got < length) {
        size_t want = length - got < MAX_PIECE ? length - got : MAX_PIECE;
        // Goes in as the size wanted and comes back as the size delivered. For 10 bytes that
        // arrive as 4 and 6, got runs 0, 4, 10 and the second call asks for 6.
        int count = static_cast<int>(want);
        int ignored = 0;
        short status = sm_pfnSharedMemoryRead(handle, buffer + got, &count, &ignored);
        if (status != 0) {
            errorMessage = L"Failed to read from shared memory.";
            return static_cast<int>(status);
        }
        // Nothing delivered would loop for ever; more than asked would run past the buffer.
        if (count <= 0) {
            errorMessage = L"Failed to read from shared memory.";
            return SOCKET_PEER_CLOSED;
        }
        if (static_cast<size_t>(count) > want) {
            errorMessage = L"Failed to read from shared memory.";
            return SOCKET_ERRNO_BASE + EPROTO;
        }
        got += static_cast<size_t>(count);
    }
    return SOCKET_OK;
}

int SharedMemorySocket::send(unsigned char const* buffer, size_t length, timeval const*) {
    if (handle == nullptr) {
        errorMessage = L"Shared memory not initialized";
        return SOCKET_NOT_INITIALIZED;
    }
    size_t sent = 0;
    // The test is at the end, so a length of 0 still makes one write call with an empty piece.
    do {
        // 3000000000 bytes go out as 2147483647 and then 852516353.
        size_t piece = length - sent < MAX_PIECE ? length - sent : MAX_PIECE;
        int ignored = 0;
        short status = sm_pfnSharedMemoryWrite(handle, buffer + sent, static_cast<int>(piece), &ignored);
        if (status != 0) {
            errorMessage = L"Failed to write in shared memory failed";
            return static_cast<int>(status);
        }
        // A status of 0 is taken to mean that the whole piece was written.
        sent += piece;
    } while (sent < length);
    return SOCKET_OK;
}

void SharedMemorySocket::close() {
    if (handle == nullptr) return;
    void* h = handle;
    // Cleared before the library is called, so a second close, or the destructor after an explicit
    // close, does nothing and the handle is not released twice.
    handle = nullptr;
    if (sm_pfnSharedMemoryClose != nullptr) sm_pfnSharedMemoryClose(h);
}

} // namespace karvo
