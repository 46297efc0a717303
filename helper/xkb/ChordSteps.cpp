#include "ChordSteps.hpp"

#include "PasteKey.hpp"
#include "pluvo/core/Paster.hpp"

#include <algorithm>
#include <initializer_list>

namespace pluvo::helper::xkb {

namespace {

// The lowest key whose first level types one of `syms` (in that order of preference).
std::optional<xkb_keycode_t> keyTyping(xkb_keymap* keymap, xkb_layout_index_t group,
                                       std::initializer_list<xkb_keysym_t> syms) {
    for (xkb_keysym_t wanted : syms) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap);
             key <= xkb_keymap_max_keycode(keymap); ++key) {
            xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, key);
            if (layouts == 0) {
                continue;
            }
            const xkb_keysym_t* found = nullptr;
            int count = xkb_keymap_key_get_syms_by_level(keymap, key, group % layouts, 0, &found);
            if (count > 0 && std::find(found, found + count, wanted) != found + count) {
                return key;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<ChordStep>> chordSteps(const Keymap& keymap, std::uint32_t group,
                                                 core::ChordKeys keys) {
    xkb_keymap* map = keymap.keymap();
    if (!map) {
        return std::nullopt;
    }
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(map);
    if (layouts == 0) {
        return std::nullopt;
    }
    group %= layouts;

    std::vector<xkb_keycode_t> modifiers;
    std::optional<xkb_keycode_t> key;
    std::optional<xkb_keycode_t> control =
        keyTyping(map, group, {XKB_KEY_Control_L, XKB_KEY_Control_R});
    std::optional<xkb_keycode_t> shift = keyTyping(map, group, {XKB_KEY_Shift_L, XKB_KEY_Shift_R});
    switch (keys) {
    case core::ChordKeys::controlV:
    case core::ChordKeys::controlShiftV: {
        const std::uint16_t mac = core::pasteKeyCode(
            [&](const std::string& character) { return keyCodeIn(map, group, character); });
        std::optional<std::uint32_t> v = keymap.keycode(mac);
        if (!v || !control || (keys == core::ChordKeys::controlShiftV && !shift)) {
            return std::nullopt;
        }
        modifiers.push_back(*control);
        if (keys == core::ChordKeys::controlShiftV) {
            modifiers.push_back(*shift);
        }
        key = *v;
        break;
    }
    case core::ChordKeys::shiftInsert:
        key = keyTyping(map, group, {XKB_KEY_Insert});
        if (!key || !shift) {
            return std::nullopt;
        }
        modifiers.push_back(*shift);
        break;
    }

    xkb_state* state = xkb_state_new(map);
    if (!state) {
        return std::nullopt;
    }
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
    std::vector<ChordStep> steps;
    auto modifierStep = [&] {
        ChordStep step;
        step.kind = ChordStep::Kind::modifiers;
        step.depressed = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
        step.latched = xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED);
        step.locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED);
        step.group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
        steps.push_back(step);
    };
    auto keyStep = [&](xkb_keycode_t code, bool pressed) {
        ChordStep step;
        step.key = code - 8;
        step.pressed = pressed;
        steps.push_back(step);
        if (xkb_state_update_key(state, code, pressed ? XKB_KEY_DOWN : XKB_KEY_UP) &
            (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE)) {
            modifierStep();
        }
    };
    // The keyboard's state before the chord: no modifiers, the active layout.
    modifierStep();
    for (xkb_keycode_t modifier : modifiers) {
        keyStep(modifier, true);
    }
    keyStep(*key, true);
    steps.back().pauseAfter = chordKeyHold;
    keyStep(*key, false);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
        keyStep(*modifier, false);
    }
    xkb_state_unref(state);
    return steps;
}

std::vector<ChordKey> chordKeys(const std::vector<ChordStep>& steps) {
    std::vector<ChordKey> keys;
    for (const ChordStep& step : steps) {
        if (step.kind == ChordStep::Kind::key) {
            keys.push_back({step.key, step.pressed, step.pauseAfter});
        }
    }
    return keys;
}

} // namespace pluvo::helper::xkb
