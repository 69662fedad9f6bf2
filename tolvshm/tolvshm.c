/* The channel is a Unix-domain stream socket that the server listens on:
 *   <directory>/<job>.sock  or  <directory>/<name>-<job>.sock
 * where <directory> is $TOLVSHM_DIR when set, else "shm" beside the "bin" folder that
 * holds this library (the server directory's own shm folder). */
#define _GNU_SOURCE
#include "tolvshm.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Carries bytes between a client and the server over a Unix-domain stream socket. Initializing
   only works out the socket path and allocates the handle; connecting opens the socket, after
   which reads and writes use it until close frees the handle. The state shared by the calls is
   that handle, whose descriptor stays -1 until a connect succeeds. Calls return 0 or an errno
   value narrowed to short. */
struct tolvshm_channel {
    int fd;
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
};

/* Zero, negative or too large codes become EIO, so narrowing can't turn a failure into 0, which
   callers take as success. */
static short status_of(int err) {
    if (err <= 0 || err > 32767) return (short)EIO;
    return (short)err;
}

/* The shm folder of the server directory this library was loaded from. */
static int channel_directory(char* out, size_t size) {
    /* An empty variable counts as unset. A value as long as the buffer is refused too, since the
       terminating zero needs a byte. */
    const char* env = getenv("TOLVSHM_DIR");
    if (env != NULL && env[0] != '\0') {
        if (strlen(env) >= size) return -1;
        strcpy(out, env);
        return 0;
    }
    Dl_info info;
    /* Looking up this function's own address yields the file of the library itself, not of the
       host program. With links resolved, /srv/bin/libtolvshm.so is cut to /srv/bin, then /srv,
       giving /srv/shm. */
    if (dladdr((void*)&channel_directory, &info) == 0 || info.dli_fname == NULL) return -1;
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == NULL) return -1;
    char* slash = strrchr(resolved, '/'); /* .../bin/libtolvshm.so -> .../bin */
    if (slash == NULL) return -1;
    *slash = '\0';
    slash = strrchr(resolved, '/'); /* .../bin -> ... */
    if (slash == NULL) return -1;
    *slash = '\0';
    int n = snprintf(out, size, "%s/shm", resolved);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Refusing the slash keeps a name from leading out of the channel directory. An empty name would
   pass, so the caller tests for it first. */
static int valid_name(const char* name) {
    for (const char* p = name; *p; ++p) {
        char c = *p;
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 c == '.';
        if (!ok) return 0;
    }
    return name[0] != '.';
}

static short initialize(void** handle, unsigned int jobNumber, const char* name) {
    if (handle == NULL) return (short)EINVAL;
    *handle = NULL;
    if (name != NULL && name[0] != '\0' && (!valid_name(name) || strlen(name) > 64)) return (short)EINVAL;
    char directory[sizeof(((struct sockaddr_un*)0)->sun_path)];
    if (channel_directory(directory, sizeof directory) != 0) return (short)ENAMETOOLONG;
    struct tolvshm_channel* channel = calloc(1, sizeof *channel);
    if (channel == NULL) return (short)ENOMEM;
    int n = (name != NULL && name[0] != '\0')
                ? snprintf(channel->path, sizeof channel->path, "%s/%s-%u.sock", directory, name, jobNumber)
                : snprintf(channel->path, sizeof channel->path, "%s/%u.sock", directory, jobNumber);
    /* snprintf returns the length it needed, so a result equal to the size already means a cut
       path, which would name a different socket. */
    if (n < 0 || (size_t)n >= sizeof channel->path) {
        free(channel);
        return (short)ENAMETOOLONG;
    }
    /* calloc left 0 here, a valid descriptor: connect would report EISCONN and close would shut
       descriptor 0. */
    channel->fd = -1;
    *handle = channel;
    return 0;
}

short SharedMemory_Initialize(void** handle, unsigned int jobNumber) { return initialize(handle, jobNumber, NULL); }

short SharedMemory_InitializeWithName(void** handle, unsigned int jobNumber, const char* name) {
    return initialize(handle, jobNumber, name);
}

short SharedMemory_Connect(void* handle, unsigned int connectArgument, int wait, int* status) {
    (void)connectArgument;
    struct tolvshm_channel* channel = handle;
    short result;
    if (channel == NULL) {
        result = (short)EINVAL;
    } else if (channel->fd >= 0) {
        result = (short)EISCONN;
    } else {
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, channel->path, strlen(channel->path) + 1);
        /* The server may open the channel just after its login reply: retry briefly. */
        long attempts = wait > 0 ? (long)wait * 20 : 1;
        result = (short)ECONNREFUSED;
        /* Each attempt lasts about 50 ms at most, so wait counts seconds: 3 gives 60 attempts.
           Zero or less gives a single one. */
        for (long i = 0; i < attempts; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                result = status_of(errno);
                break;
            }
            /* A server whose queue is full would hold a blocking connect for ever: one
             * attempt waits at most one pause for it, so the wait bounds the whole connect. */
            struct timeval step = {0, 50 * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
            if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
                struct timeval none = {0, 0}; /* writes wait as long as they need */
                /* The send time-out also governs later sends; left at 50 ms, a write to a slow
                   reader would fail with EAGAIN. */
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
                channel->fd = fd;
                result = 0;
                break;
            }
            /* Saved first because close may overwrite errno. */
            int err = errno;
            close(fd);
            result = status_of(err);
            /* Worth retrying are a socket file not yet there, one without a listener and a full
               queue. Other errors end the loop at once. */
            if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) break;
            if (err == EAGAIN) continue; /* that attempt has waited its pause already */
            struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    /* On success the caller's status is left untouched, so only the return value tells the
       outcome. */
    if (result != 0 && status != NULL) *status = result;
    return result;
}

/* On entry count holds the buffer's capacity, on success the bytes received. That may be fewer
   than asked, as a stream keeps no message boundaries, so callers needing a fixed length must
   loop. */
short SharedMemory_Read(void* handle, void* buffer, int* count, int* reserved) {
    (void)reserved;
    struct tolvshm_channel* channel = handle;
    if (channel == NULL || count == NULL || *count < 0 || (buffer == NULL && *count > 0)) return (short)EINVAL;
    if (channel->fd < 0) return (short)ENOTCONN;
    /* A zero-length recv would return 0 and be mistaken for a closed channel below. */
    if (*count == 0) return 0;
    for (;;) {
        ssize_t n = recv(channel->fd, buffer, (size_t)*count, 0);
        if (n > 0) {
            *count = (int)n;
            return 0;
        }
        if (n == 0) {
            *count = 0;
            return (short)ECONNRESET; /* the server closed the channel */
        }
        if (errno != EINTR) {
            *count = 0;
            return status_of(errno);
        }
    }
}

short SharedMemory_Write(void* handle, const void* buffer, int length, int* reserved) {
    (void)reserved;
    struct tolvshm_channel* channel = handle;
    if (channel == NULL || length < 0 || (buffer == NULL && length > 0)) return (short)EINVAL;
    if (channel->fd < 0) return (short)ENOTCONN;
    const char* p = buffer;
    size_t left = (size_t)length;
    while (left > 0) {
        /* Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
           ends the process, instead of returning EPIPE. */
        ssize_t n = send(channel->fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            /* The socket may take only part: if 4 of 10 bytes go, the next round sends the other
               6. */
            p += n;
            left -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            /* Earlier rounds may already have sent part of the data, and the caller isn't told how
               much. */
            return status_of(n < 0 ? errno : EPIPE);
        }
    }
    return 0;
}

/* Also valid for a handle that never connected. The handle is freed, so it must not be used again. */
short SharedMemory_Close(void* handle) {
    struct tolvshm_channel* channel = handle;
    if (channel == NULL) return (short)EINVAL;
    if (channel->fd >= 0) close(channel->fd);
    free(channel);
    return 0;
}
