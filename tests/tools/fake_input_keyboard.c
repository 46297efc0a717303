/* Keys typed into a KWin test session through KWin's fake input (org_kde_kwin_fake_input).
 *
 * KWin offers the interface only to a program that a desktop entry grants it to (or to every
 * program when KWin runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1). Once the interface is bound
 * the tool writes "ready" ("error: ..." and exits 1 where KWin does not offer it). Then it reads
 * one command a line on standard input and answers each with "ok" once KWin has handled it:
 *
 *   press CODE      presses the key with the evdev code CODE (KEY_LEFTCTRL is 29)
 *   release CODE    releases it
 *   quit            ends the tool (so does the end of input)
 *
 * KWin works the modifier state out itself, as for a physical keyboard.
 */
#define _GNU_SOURCE
#include "fake-input-client-protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

struct tool {
    struct org_kde_kwin_fake_input* input;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
    struct tool* tool = data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        tool->input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
    }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

/* Lets go of every object before the connection goes (the interface has no destroy request in
 * every version that KWin offers: the proxy alone goes). */
static int finish(struct wl_display* display, struct wl_registry* registry, struct tool* tool,
                  int status) {
    if (tool->input) {
        wl_proxy_destroy((struct wl_proxy*)tool->input);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return status;
}

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        printf("error: no Wayland compositor\n");
        return 1;
    }
    struct tool tool = {0};
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &tool);
    wl_display_roundtrip(display);
    if (!tool.input) {
        printf("error: KWin offers no fake input to this program\n");
        return finish(display, registry, &tool, 1);
    }
    org_kde_kwin_fake_input_authenticate(tool.input, "pluvo tests", "typing in test sessions");
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);

    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned code = 0;
        if (sscanf(line, "press %u", &code) == 1) {
            org_kde_kwin_fake_input_keyboard_key(tool.input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
        } else if (sscanf(line, "release %u", &code) == 1) {
            org_kde_kwin_fake_input_keyboard_key(tool.input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        } else {
            printf("error: unknown command\n");
            fflush(stdout);
            continue;
        }
        if (wl_display_roundtrip(display) < 0) {
            printf("error: the compositor went away\n");
            return finish(display, registry, &tool, 1);
        }
        printf("ok\n");
        fflush(stdout);
    }
    return finish(display, registry, &tool, 0);
}
