// The one entry of the HTTP module; nothing else leaves it.
#include "sync/HttpTimePageModule.h"

#include "sync/HttpTimePageSource.h"

extern "C" __attribute__((visibility("default"))) ITimePageSource* HorvaneCreateTimePageSource(
    const char* host, uint16_t port) {
  // No exception may cross into the caller, which may have been built otherwise.
  try {
    if (host == nullptr) return new HttpTimePageSource();
    return new HttpTimePageSource(host, port);
  } catch (...) {
    return nullptr;
  }
}
