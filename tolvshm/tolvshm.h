/* Local channel between a client and a server process on the same machine.
 * Every status is 16 bits wide; 0 means success. */
#ifndef TOLVSHM_H
#define TOLVSHM_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVSHM_EXPORT __attribute__((visibility("default")))

/* Statuses besides 0: the system error number (below 32768). */

/* A new handle for the server job's channel, stored through handle (left null on failure). */
TOLVSHM_EXPORT short SharedMemory_Initialize(void** handle, unsigned int jobNumber);
/* The same for a named channel of that job. Names keep only letters, digits, '_', '-' and '.'. */
TOLVSHM_EXPORT short SharedMemory_InitializeWithName(void** handle, unsigned int jobNumber, const char* name);
/* Connects, retrying for up to wait seconds while the server has not opened the channel yet.
 * connectArgument is reserved. On failure the status is also written through status. */
TOLVSHM_EXPORT short SharedMemory_Connect(void* handle, unsigned int connectArgument, int wait, int* status);
/* Delivers between 1 and *count bytes; *count is set to the number delivered. */
TOLVSHM_EXPORT short SharedMemory_Read(void* handle, void* buffer, int* count, int* reserved);
/* Writes all length bytes. */
TOLVSHM_EXPORT short SharedMemory_Write(void* handle, const void* buffer, int length, int* reserved);
/* Closes the channel and frees the handle. */
TOLVSHM_EXPORT short SharedMemory_Close(void* handle);

#ifdef __cplusplus
}
#endif

#endif
