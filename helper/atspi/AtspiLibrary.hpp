// libatspi, opened at run time on first use. Linked at build time, it would bring the D-Bus
// library and its dependencies into every start of the helper, most of whose runs never read
// a field; opened here, the helper also starts where it is not installed.
#pragma once

#include <atspi/atspi.h>

namespace pluvo::helper::atspi {

// Every libatspi function the helper calls.
#define PLUVO_ATSPI_FUNCTIONS(X)                                                                   \
    X(atspi_accessible_get_attributes)                                                             \
    X(atspi_accessible_get_child_at_index)                                                         \
    X(atspi_accessible_get_child_count)                                                            \
    X(atspi_accessible_get_document_iface)                                                         \
    X(atspi_accessible_get_index_in_parent)                                                        \
    X(atspi_accessible_get_name)                                                                   \
    X(atspi_accessible_get_parent)                                                                 \
    X(atspi_accessible_get_role)                                                                   \
    X(atspi_accessible_get_state_set)                                                              \
    X(atspi_accessible_get_text_iface)                                                             \
    X(atspi_accessible_get_toolkit_name)                                                           \
    X(atspi_accessible_get_toolkit_version)                                                        \
    X(atspi_collection_get_matches)                                                                \
    X(atspi_document_get_document_attributes)                                                      \
    X(atspi_event_get_type)                                                                        \
    X(atspi_event_listener_register_from_callback)                                                 \
    X(atspi_get_desktop)                                                                           \
    X(atspi_hyperlink_get_object)                                                                  \
    X(atspi_hypertext_get_link)                                                                    \
    X(atspi_init)                                                                                  \
    X(atspi_match_rule_new)                                                                        \
    X(atspi_role_get_name)                                                                         \
    X(atspi_set_timeout)                                                                           \
    X(atspi_state_set_add)                                                                         \
    X(atspi_state_set_contains)                                                                    \
    X(atspi_state_set_new)                                                                         \
    X(atspi_text_get_caret_offset)                                                                 \
    X(atspi_text_get_character_count)                                                              \
    X(atspi_text_get_n_selections)                                                                 \
    X(atspi_text_get_selection)                                                                    \
    X(atspi_text_get_text)

struct AtspiLibrary {
// A declarator takes no parentheses: NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PLUVO_ATSPI_POINTER(name) decltype(&::name) name = nullptr;
    PLUVO_ATSPI_FUNCTIONS(PLUVO_ATSPI_POINTER)
#undef PLUVO_ATSPI_POINTER
};

// Opens libatspi and finds every function; false when the library or any function is missing
// (then `library` is left incomplete and must not be used). The library stays loaded.
bool loadAtspi(AtspiLibrary& library);

} // namespace pluvo::helper::atspi
