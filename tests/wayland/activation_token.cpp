// SPDX-License-Identifier: MIT
// Asks the compositor of WAYLAND_DISPLAY for an activation token over xdg-activation-v1,
// as a launcher does before it starts a program, and prints it on a line of its own.
// Exit status 1 when the compositor offers no activation or gives no token.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace {

struct State {
  xdg_activation_v1* activation = nullptr;
  std::string token;
  bool done = false;
};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
            uint32_t /*version*/) {
  auto* state = static_cast<State*>(data);
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    state->activation = static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}

void GlobalRemove(void*, wl_registry*, uint32_t) {}

void Done(void* data, xdg_activation_token_v1* /*token*/, const char* token) {
  auto* state = static_cast<State*>(data);
  state->token = token;
  state->done = true;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  State state;
  const wl_registry_listener registryListener{Global, GlobalRemove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &state);
  wl_display_roundtrip(display);
  int status = 1;
  if (!state.activation) {
    std::fprintf(stderr, "the compositor offers no xdg_activation_v1\n");
  } else {
    const xdg_activation_token_v1_listener tokenListener{Done};
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(state.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &state);
    xdg_activation_token_v1_commit(token);
    while (!state.done && wl_display_dispatch(display) >= 0) {
    }
    if (state.done) {
      std::printf("%s\n", state.token.c_str());
      status = 0;
    }
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(state.activation);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
