/* A virtual keyboard for test sessions on a Wayland compositor.
 *
 * A headless seat has no keyboard, and without one no window ever gets the keyboard focus. This
 * tool gives the seat a keyboard (zwp_virtual_keyboard_v1), keeps it as long as it runs and types
 * on it on request, so that tests can focus windows and press keys.
 *
 *   test_keyboard [LAYOUT]
 *
 * The keymap is the seat's own when the seat already has a keyboard (wl_keyboard.keymap);
 * otherwise it is compiled with xkbcommon for LAYOUT ("us" by default). Once the keyboard
 * exists the tool writes "ready". Then it reads one command a line on standard input and answers
 * each with "ok" once the compositor has handled it, or with "error: ..." :
 *
 *   press CODE      presses the key with the evdev code CODE (KEY_LEFTCTRL is 29)
 *   release CODE    releases it
 *   layout NAME     uploads a keymap compiled for the layout NAME
 *   quit            ends the tool (so does the end of input)
 *
 * Modifier keys change the modifier state the way a physical keyboard's do: the tool tracks the
 * state with xkbcommon and sends it after each key that changes it.
 */
#define _GNU_SOURCE
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

struct tool {
    struct wl_display* display;
    struct wl_seat* seat;
    uint32_t seat_capabilities;
    struct zwp_virtual_keyboard_manager_v1* manager;
    struct zwp_virtual_keyboard_v1* keyboard;
    struct xkb_context* context;
    struct xkb_keymap* keymap;      /* the keymap uploaded last */
    struct xkb_keymap* seat_keymap; /* the seat's, when it had a keyboard */
    struct xkb_state* state;
};

/* -- the registry and the seat ----------------------------------------------------------------- */

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
    struct tool* tool = data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !tool->seat) {
        tool->seat =
            wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        tool->manager =
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void on_capabilities(void* data, struct wl_seat* seat, uint32_t capabilities) {
    (void)seat;
    ((struct tool*)data)->seat_capabilities = capabilities;
}

static void on_seat_name(void* data, struct wl_seat* seat, const char* name) {
    (void)data, (void)seat, (void)name;
}

static const struct wl_seat_listener seat_listener = {on_capabilities, on_seat_name};

static void on_keymap(void* data, struct wl_keyboard* keyboard, uint32_t format, int32_t fd,
                      uint32_t size) {
    (void)keyboard;
    struct tool* tool = data;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            if (tool->seat_keymap)
                xkb_keymap_unref(tool->seat_keymap);
            tool->seat_keymap =
                xkb_keymap_new_from_buffer(tool->context, text, strnlen(text, size),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
        }
    }
    close(fd);
}

static void on_enter(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                     struct wl_surface* surface, struct wl_array* keys) {
    (void)data, (void)keyboard, (void)serial, (void)surface, (void)keys;
}

static void on_leave(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                     struct wl_surface* surface) {
    (void)data, (void)keyboard, (void)serial, (void)surface;
}

static void on_key(void* data, struct wl_keyboard* keyboard, uint32_t serial, uint32_t time,
                   uint32_t key, uint32_t state) {
    (void)data, (void)keyboard, (void)serial, (void)time, (void)key, (void)state;
}

static void on_modifiers(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                         uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
    (void)data, (void)keyboard, (void)serial, (void)depressed, (void)latched, (void)locked,
        (void)group;
}

static void on_repeat_info(void* data, struct wl_keyboard* keyboard, int32_t rate, int32_t delay) {
    (void)data, (void)keyboard, (void)rate, (void)delay;
}

static const struct wl_keyboard_listener keyboard_listener = {
    on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

/* The keymap of the seat's keyboard, when the seat has one. */
static void read_seat_keymap(struct tool* tool) {
    if (!(tool->seat_capabilities & WL_SEAT_CAPABILITY_KEYBOARD))
        return;
    struct wl_keyboard* keyboard = wl_seat_get_keyboard(tool->seat);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, tool);
    wl_display_roundtrip(tool->display);
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard);
    else
        wl_keyboard_destroy(keyboard);
}

/* -- the virtual keyboard ---------------------------------------------------------------------- */

static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static void send_modifiers(struct tool* tool) {
    zwp_virtual_keyboard_v1_modifiers(
        tool->keyboard, xkb_state_serialize_mods(tool->state, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(tool->state, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(tool->state, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(tool->state, XKB_STATE_LAYOUT_EFFECTIVE));
}

/* Uploads `keymap` (taking the reference) and starts from a state with nothing held. */
static bool upload(struct tool* tool, struct xkb_keymap* keymap) {
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        xkb_keymap_unref(keymap);
        return false;
    }
    size_t size = strlen(text) + 1;
    int fd = memfd_create("test-keyboard-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == (ssize_t)size;
    free(text);
    if (!written) {
        if (fd >= 0)
            close(fd);
        xkb_keymap_unref(keymap);
        return false;
    }
    /* libwayland sends a duplicate of the descriptor. */
    zwp_virtual_keyboard_v1_keymap(tool->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   (uint32_t)size);
    close(fd);
    if (tool->state)
        xkb_state_unref(tool->state);
    if (tool->keymap)
        xkb_keymap_unref(tool->keymap);
    tool->keymap = keymap;
    tool->state = xkb_state_new(keymap);
    send_modifiers(tool);
    return true;
}

static struct xkb_keymap* compile_layout(struct tool* tool, const char* layout) {
    struct xkb_rule_names names = {.layout = layout};
    return xkb_keymap_new_from_names(tool->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

static void key(struct tool* tool, uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(tool->keyboard, now_ms(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
    enum xkb_state_component changed =
        xkb_state_update_key(tool->state, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE))
        send_modifiers(tool);
}

/* -- commands ---------------------------------------------------------------------------------- */

static bool parse_code(const char* text, uint32_t* code) {
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno || end == text || *end || value > 0xffff)
        return false;
    *code = (uint32_t)value;
    return true;
}

/* Runs one command line; returns false for "quit". */
static bool run_command(struct tool* tool, char* line) {
    char* argument = strchr(line, ' ');
    if (argument)
        *argument++ = '\0';
    const char* error = NULL;
    uint32_t code = 0;
    if (strcmp(line, "quit") == 0)
        return false;
    if (strcmp(line, "press") == 0 || strcmp(line, "release") == 0) {
        if (argument && parse_code(argument, &code))
            key(tool, code, line[0] == 'p');
        else
            error = "expected an evdev key code";
    } else if (strcmp(line, "layout") == 0) {
        struct xkb_keymap* keymap = argument && *argument ? compile_layout(tool, argument) : NULL;
        if (!keymap || !upload(tool, keymap))
            error = "no keymap for that layout";
    } else if (*line) {
        error = "unknown command";
    } else {
        return true;
    }
    if (!error && wl_display_roundtrip(tool->display) < 0)
        error = "the compositor closed the connection";
    if (error)
        printf("error: %s\n", error);
    else
        printf("ok\n");
    fflush(stdout);
    return wl_display_get_error(tool->display) == 0;
}

/* Reads what standard input holds and runs each complete line; false at the end. */
static bool read_commands(struct tool* tool, char* buffer, size_t capacity, size_t* used) {
    ssize_t n = read(STDIN_FILENO, buffer + *used, capacity - *used);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    *used += (size_t)n;
    char* start = buffer;
    char* end;
    while ((end = memchr(start, '\n', (size_t)(buffer + *used - start)))) {
        *end = '\0';
        if (end > start && end[-1] == '\r')
            end[-1] = '\0';
        if (!run_command(tool, start))
            return false;
        start = end + 1;
    }
    *used = (size_t)(buffer + *used - start);
    memmove(buffer, start, *used);
    if (*used == capacity) /* a line longer than any command: drop it */
        *used = 0;
    return true;
}

int main(int argc, char** argv) {
    const char* layout = argc > 1 ? argv[1] : "us";
    struct tool tool = {0};
    tool.display = wl_display_connect(NULL);
    if (!tool.display) {
        fprintf(stderr, "test_keyboard: no Wayland display\n");
        return 1;
    }
    tool.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct wl_registry* registry = wl_display_get_registry(tool.display);
    wl_registry_add_listener(registry, &registry_listener, &tool);
    wl_display_roundtrip(tool.display);
    if (!tool.seat || !tool.manager) {
        fprintf(stderr, "test_keyboard: the compositor offers no seat or no virtual keyboard\n");
        return 1;
    }
    wl_seat_add_listener(tool.seat, &seat_listener, &tool);
    wl_display_roundtrip(tool.display);
    read_seat_keymap(&tool);

    struct xkb_keymap* keymap =
        tool.seat_keymap ? xkb_keymap_ref(tool.seat_keymap) : compile_layout(&tool, layout);
    tool.keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(tool.manager, tool.seat);
    if (!keymap || !upload(&tool, keymap) || wl_display_roundtrip(tool.display) < 0) {
        fprintf(stderr, "test_keyboard: could not set up the keyboard\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    char buffer[4096];
    size_t used = 0;
    bool running = true;
    while (running) {
        while (wl_display_prepare_read(tool.display) != 0)
            wl_display_dispatch_pending(tool.display);
        wl_display_flush(tool.display);
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                                {wl_display_get_fd(tool.display), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(tool.display);
            running = errno == EINTR;
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (wl_display_read_events(tool.display) < 0)
                break;
            wl_display_dispatch_pending(tool.display);
        } else {
            wl_display_cancel_read(tool.display);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            running = read_commands(&tool, buffer, sizeof buffer, &used);
    }

    zwp_virtual_keyboard_v1_destroy(tool.keyboard);
    wl_display_roundtrip(tool.display);
    zwp_virtual_keyboard_manager_v1_destroy(tool.manager);
    wl_seat_destroy(tool.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(tool.display);
    xkb_state_unref(tool.state);
    xkb_keymap_unref(tool.keymap);
    if (tool.seat_keymap)
        xkb_keymap_unref(tool.seat_keymap);
    xkb_context_unref(tool.context);
    return 0;
}
