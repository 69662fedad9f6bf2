// Error state, version and the stored settings of libvornconnect.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vornconnect_internal.h"

// ---- Exported data ---------------------------------------------------------

VORNCONNECT_THREAD_LOCAL char VORNconnectErrorArray[2048];
// Null in a new thread until bindErrorString runs, so the functions that hand it out call that
// first.
VORNCONNECT_THREAD_LOCAL char* VORNconnectErrorString;
VORNCONNECT_THREAD_LOCAL int dwConnectionError;

// Process-wide, unlike the per-thread error state above.
int VORNconnectRcvBuf = 0;
int VORNconnectSndBuf = 0;
// Owned heap text: storeText frees the old value, so a literal must not be assigned.
char* VORNconnectLibPath = nullptr;
char* VORNconnectLibExtension = nullptr;
int VORNconnectLibVersion = 11;
void* dh_512 = nullptr;
void* dh_1024 = nullptr;
void* dh_2048 = nullptr;
void* dh_4096 = nullptr;
int64_t dlopen_flagmod = 0;
int64_t membar_data = 0;

namespace vornconnect {

namespace {

// A thread's pointer cannot be initialised statically to its own array.
void bindErrorString() {
  if (VORNconnectErrorString == nullptr) VORNconnectErrorString = VORNconnectErrorArray;
}

void copyText(char* out, size_t size, const char* text) { joinText(out, size, {text}); }

}  // namespace

// One byte is kept back for the NUL: size 4 with "ab" and "cd" gives "abc". Null parts count as
// empty.
void joinText(char* out, size_t size, std::initializer_list<const char*> parts) {
  if (size == 0) return;
  size_t used = 0;
  for (const char* part : parts) {
    for (const char* p = part ? part : ""; *p && used + 1 < size; ++p) out[used++] = *p;
  }
  out[used] = '\0';
}

// strerrordesc_np returns null for a number it does not know.
const char* errorDescription(int error) {
  const char* text = strerrordesc_np(error);
  return text ? text : "unknown error";
}

// On Linux, "x" with 12 gives "x\nReason: (12) Cannot allocate memory".
void composeReason(char* out, size_t size, const char* text, int error) {
  if (error != 0)
    std::snprintf(out, size, "%s\nReason: (%d) %s", text ? text : "", error, errorDescription(error));
  else
    copyText(out, size, text);
}

void clearError() {
  bindErrorString();
  dwConnectionError = 0;
  VORNconnectErrorArray[0] = '\0';
}

// Replaces the previous text. The new one is cut to 511 characters, although the array holds 2047.
void setError(const char* text, int error, bool setCode) {
  bindErrorString();
  char composed[512];
  composeReason(composed, sizeof composed, text, error);
  copyText(VORNconnectErrorArray, sizeof VORNconnectErrorArray, composed);
  if (setCode) dwConnectionError = error;
}

}  // namespace vornconnect

using namespace vornconnect;

// ---- Error text and code ---------------------------------------------------

void AppendError(const char* text, int error, VORNconnectHandle* handle) {
  // Joins the earlier text, a line feed and the new one. With a handle, the result moves there and
  // the thread's text is emptied.
  bindErrorString();
  char previous[sizeof VORNconnectErrorArray];
  const bool hadPrevious = VORNconnectErrorArray[0] != '\0';
  // Saved because the new text is composed in the same array.
  if (hadPrevious) copyText(previous, sizeof previous, VORNconnectErrorArray);
  if (text == nullptr) text = "VORNconnect library error";
  // setError would also store the code, so 0 takes the other branch and an earlier code survives.
  if (error != 0) {
    setError(text, error);
  } else {
    char shortText[512];
    copyText(shortText, sizeof shortText, text);
    copyText(VORNconnectErrorArray, sizeof VORNconnectErrorArray, shortText);
  }
  if (hadPrevious) {
    // joinText must not write over its own input.
    char combined[sizeof VORNconnectErrorArray];
    joinText(combined, sizeof combined, {previous, "\n", VORNconnectErrorArray});
    copyText(VORNconnectErrorArray, sizeof VORNconnectErrorArray, combined);
  }
  if (handle != nullptr) {
    // The handle's former text is replaced, not extended.
    std::free(handle->errorText);
    handle->errorText = VORNconnectErrorArray[0] ? strdup(VORNconnectErrorArray) : nullptr;
    VORNconnectErrorArray[0] = '\0';
  }
}

void append(const char* first, const char* second) {
  bindErrorString();
  for (const char* text : {first, second}) {
    if (text == nullptr) continue;
    // Measured again for each part. A full array leaves a size of 1, enough for the NUL alone.
    const size_t used = std::strlen(VORNconnectErrorArray);
    joinText(VORNconnectErrorArray + used, sizeof VORNconnectErrorArray - used, {text});
  }
}

int VORNconnectGetErrorCode(VORNconnectHandle* handle) {
  if (handle != nullptr) return handle->error;
  // -1 means that no code was recorded, while a handle's 0 is returned as it is.
  return dwConnectionError != 0 ? dwConnectionError : -1;
}

const char* VORNconnectGetErrorString(VORNconnectHandle* handle) {
  // The pointer stays the handle's and lasts until its text is next replaced.
  if (handle != nullptr && handle->errorText != nullptr) return handle->errorText;
  bindErrorString();
  return VORNconnectErrorString;
}

int VORNconnectGetVersion(char* buffer) {
  constexpr int size = 16;  // the text and its NUL
  static_assert(sizeof("2026.3.0L.147.0") == size);
  // A null buffer merely asks for the size; any other needs room for 16 bytes.
  if (buffer != nullptr) std::memcpy(buffer, VERSION_TEXT, size);
  return size;
}

// ---- Stored settings -------------------------------------------------------

namespace {

int exchangeSize(int& stored, int size) {
  const int previous = stored;
  // -1 queries the current size without changing it.
  if (size != -1) stored = size;
  return previous;
}

// Null clears the setting and returns 0, as a failed copy does.
int storeText(char*& stored, const char* text) {
  std::free(stored);
  stored = nullptr;
  if (text == nullptr) return 0;
  stored = strdup(text);
  return stored != nullptr ? 1 : 0;
}

}  // namespace

int VORNconnectSetRcvBufSize(int size) { return exchangeSize(VORNconnectRcvBuf, size); }
int VORNconnectSetSndBufSize(int size) { return exchangeSize(VORNconnectSndBuf, size); }
int VORNconnectSetLibPath(const char* path) { return storeText(VORNconnectLibPath, path); }
int VORNconnectSetLibExtension(const char* extension) { return storeText(VORNconnectLibExtension, extension); }

int VORNconnectSetLibVersion(int version) {
  // Other values leave the stored version unchanged.
  if (version != 10 && version != 11) return 0;
  VORNconnectLibVersion = version;
  return 1;
}
