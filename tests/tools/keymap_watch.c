/* Counts the keymaps a Wayland seat shows its clients, for the tests of the helper's keyboard.
 *
 *   keymap_watch SECONDS
 *
 * Binds the seat's keyboard, takes in the first keymap, writes "ready", and then writes the
 * number of further keymaps the compositor sent within SECONDS. A seat whose keyboards keep
 * giving each other their keymaps shows a new one over and over; a quiet seat shows none.
 */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

static struct wl_seat* seat;
static int keymaps;

static void keymap(void* data, struct wl_keyboard* keyboard, uint32_t format, int32_t fd,
                   uint32_t size) {
    (void)data, (void)keyboard, (void)format, (void)size;
    close(fd);
    ++keymaps;
}
static void enter(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                  struct wl_surface* surface, struct wl_array* keys) {
    (void)data, (void)keyboard, (void)serial, (void)surface, (void)keys;
}
static void leave(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                  struct wl_surface* surface) {
    (void)data, (void)keyboard, (void)serial, (void)surface;
}
static void key(void* data, struct wl_keyboard* keyboard, uint32_t serial, uint32_t time,
                uint32_t code, uint32_t state) {
    (void)data, (void)keyboard, (void)serial, (void)time, (void)code, (void)state;
}
static void modifiers(void* data, struct wl_keyboard* keyboard, uint32_t serial, uint32_t depressed,
                      uint32_t latched, uint32_t locked, uint32_t group) {
    (void)data, (void)keyboard, (void)serial, (void)depressed, (void)latched, (void)locked,
        (void)group;
}
static void repeat(void* data, struct wl_keyboard* keyboard, int32_t rate, int32_t delay) {
    (void)data, (void)keyboard, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboardListener = {keymap, enter,     leave,
                                                             key,    modifiers, repeat};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data, (void)version;
    if (!seat && strcmp(interface, wl_seat_interface.name) == 0) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    }
}
static void globalRemove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registryListener = {global, globalRemove};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: keymap_watch SECONDS\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, NULL);
    wl_display_roundtrip(display);
    if (!seat) {
        fprintf(stderr, "no seat\n");
        return 1;
    }
    struct wl_keyboard* keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard, &keyboardListener, NULL);
    wl_display_roundtrip(display);
    keymaps = 0;
    printf("ready\n");
    fflush(stdout);

    const double end = now() + seconds;
    for (double left = seconds; left > 0; left = end - now()) {
        wl_display_flush(display);
        struct pollfd p = {wl_display_get_fd(display), POLLIN, 0};
        if (poll(&p, 1, (int)(left * 1000) + 1) > 0 && wl_display_dispatch(display) < 0) {
            break;
        }
    }
    printf("%d\n", keymaps);
    fflush(stdout);
    wl_keyboard_destroy(keyboard);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
