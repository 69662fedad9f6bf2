#pragma once

#include <string>

#include "Socket.h"

namespace karvo {

// The entry points of the server's shared-memory library; every status is 16 bits, 0 success.
using SharedMemoryInitFunction = short (*)(void** handle, unsigned int jobNumber);
using SharedMemoryInitWithNameFunction = short (*)(void** handle, unsigned int jobNumber, char const* name);
using SharedMemoryConnectFunction = short (*)(void* handle, unsigned int connectArgument, int wait, int* status);
using SharedMemoryReadFunction = short (*)(void* handle, void* buffer, int* count, int* reserved);
using SharedMemoryWriteFunction = short (*)(void* handle, void const* buffer, int length, int* reserved);
using SharedMemoryCloseFunction = short (*)(void* handle);

extern SharedMemoryInitFunction sm_pfnSharedMemoryInit;
extern SharedMemoryInitWithNameFunction sm_pfnSharedMemoryInitWithName;
extern SharedMemoryConnectFunction sm_pfnSharedMemoryConnect;
extern SharedMemoryReadFunction sm_pfnSharedMemoryRead;
extern SharedMemoryWriteFunction sm_pfnSharedMemoryWrite;
extern SharedMemoryCloseFunction sm_pfnSharedMemoryClose;

// A channel to a server process on this machine through the server's own library,
// loaded at run time from <server directory>/bin/libtolvshm.so.
class SharedMemorySocket : public Socket {
public:
    SharedMemorySocket(unsigned int jobNumber, std::wstring const& name, unsigned int connectArgument);
    ~SharedMemorySocket() override;

    SharedMemorySocket(SharedMemorySocket const&) = delete;
    SharedMemorySocket& operator=(SharedMemorySocket const&) = delete;

    int connect(timeval const* timeout) override;
    int receive(unsigned char* buffer, size_t length, timeval const* timeout) override;
    int send(unsigned char const* buffer, size_t length, timeval const* timeout) override;
    void close() override;
    int listen(int) override { return 0; }
    int accept(Socket**, timeval const*) override { return 0; }
    std::wstring getErrorMessage() override { return errorMessage; }
    std::wstring getHost() override { return L"localhost"; }
    int getPort() override { return 0; }

    // Loads the library once per process; its handle, or null when it cannot be loaded.
    static void* loadTOLVshm(std::wstring const& serverDirectory);
    // Why the last load failed (empty after a successful one).
    static std::wstring lastLoadError();

    // Owns the loaded library and unloads it when the process ends.
    struct LibraryHolder {
        void* handle = nullptr;
        ~LibraryHolder();
    };
    static LibraryHolder sm_hModTOLVshm;

private:
    void* handle;
    unsigned int connectArgument;
    std::wstring errorMessage;
};

} // namespace karvo
