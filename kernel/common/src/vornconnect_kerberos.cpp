// Kerberos (security levels 1 to 9) through GSS-API: not built yet. Every
// entry the connect, send, receive and close paths call is here, so the GSS
// work can replace this file without touching them.

#include <cstdio>

#include "vornconnect_internal.h"

VORNconnectGssTable gss = {};

namespace vornconnect {

namespace {

constexpr const char* UNAVAILABLE = "Kerberos security levels (1 to 9) are not available in this libvornconnect.";

}  // namespace

bool kerberosLoad(char* text, int size) {
  if (gss.user_name_type != nullptr) return true;
  std::snprintf(text, static_cast<size_t>(size), "%s", UNAVAILABLE);
  return false;
}

bool kerberosAcquire(VORNconnectHandle*, const char*, const char*, const char*) {
  setError(UNAVAILABLE, 0);
  return false;
}

bool kerberosEstablish(VORNconnectHandle*) {
  setError(UNAVAILABLE, 0);
  return false;
}

int kerberosSend(VORNconnectHandle* handle, const void*, int) {
  AppendError(UNAVAILABLE, 0, handle);
  return 0;
}

int kerberosRecv(VORNconnectHandle* handle, void*, int) {
  AppendError(UNAVAILABLE, 0, handle);
  return -2;
}

void kerberosRelease(VORNconnectHandle*) {}

}  // namespace vornconnect
