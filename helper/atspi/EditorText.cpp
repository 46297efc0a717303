/*
 * Rebuilds one UTF-8 text, with a selection measured in its UTF-16 units, from a tree of editor
 * elements whose texts mark each child with U+FFFC. readEditor runs a Reader once. Its read method
 * first follows the host's selection or caret down through the U+FFFC it lands on, giving
 * endpoints. Then expand walks the whole tree depth-first, copying characters, breaking lines
 * around block children and noting the output position where each endpoint is met. Both passes
 * share one cache of element texts keyed by path, and a budget, a time check or the depth limit
 * can cut the walk short and mark the result incomplete.
 */
#include "EditorText.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

namespace pluvo::helper::atspi {

namespace {

constexpr char32_t embedded = 0xFFFC;
constexpr char32_t filler = 0xFEFF;
// Deeper than any editor's elements go; a guard against an application whose tree loops.
constexpr std::size_t depthLimit = 64;

// The code points of UTF-8 text, each with its bytes. Bytes that are not UTF-8 count one each.
struct CodePoint {
    char32_t value;
    std::string_view bytes;
};

// Sizes a sequence by its lead byte alone and takes continuation bytes unchecked; a sequence cut
// short by the end keeps only the bytes there are. For C3 A9 the mask 0x1F leaves 0x03, and (0x03
// << 6) | 0x29 gives 0xE9.
std::vector<CodePoint> codePoints(std::string_view text) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        size = std::min(size, text.size() - i);
        char32_t value = size == 1 ? lead : lead & (0x3F >> (size - 1));
        for (std::size_t k = 1; k < size; ++k) {
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back({value, text.substr(i, size)});
        i += size;
    }
    return out;
}

using Path = std::vector<int>; // ordinals of the U+FFFC followed from the host

struct Endpoint {
    Path path;
    std::int64_t offset = 0;
};

enum class Kind { start, end, caret };

class Reader {
public:
    Reader(bool fillers, int budget, const std::function<bool()>& outOfTime, bool utf16)
        : fillers_(fillers), utf16_(utf16), budget_(budget), outOfTime_(outOfTime) {}

    EditorText read(EditorNode& host) {
        std::optional<Endpoint> start, end;
        const Path root;
        if (auto selection = host.selection()) {
            // When the ends are equal, the end reuses the start's endpoint, so a collapsed
            // selection is followed once, as a start.
            auto [from, to] = std::minmax(selection->first, selection->second);
            start = follow(host, indexOf(host, root, from), Kind::start);
            end = from == to ? start : follow(host, indexOf(host, root, to), Kind::end);
        } else if (auto caret = host.caret(); caret && *caret >= 0) {
            start = follow(host, indexOf(host, root, *caret), Kind::caret);
            end = start;
        }
        if (start && end) {
            // wanted_ points into these locals, which outlive expand below; with neither selection
            // nor caret both stay null and the result has no selection.
            wanted_[0] = &*start;
            wanted_[1] = &*end;
        }
        Path path;
        expand(host, path);
        EditorText result;
        if (found_[0] && found_[1]) {
            auto [from, to] = std::minmax(*found_[0], *found_[1]);
            result.selection = core::TextRange{from, to - from};
        }
        result.text = std::move(out_);
        result.complete = complete_;
        return result;
    }

private:
    // An element asked for twice, by follow and again by expand, is fetched once; an absent text
    // is cached too and comes back as null.
    const std::vector<CodePoint>* textOf(EditorNode& node, const Path& path) {
        auto known = texts_.find(path);
        if (known == texts_.end()) {
            std::optional<std::vector<CodePoint>> points;
            if (auto text = node.text()) {
                // The code points point into the kept text; a deque does not move it.
                points = codePoints(raw_.emplace_back(std::move(*text)));
            }
            known = texts_.emplace(path, std::move(points)).first;
        }
        return known->second ? &*known->second : nullptr;
    }

    // The code point of an element's text that an offset of the element stands for: the same
    // number, or where offsets count UTF-16 code units, the one that many units start at (an
    // offset inside a pair stands for the character after it).
    std::int64_t indexOf(EditorNode& node, const Path& path, std::int64_t offset) {
        const auto* text = textOf(node, path);
        if (!utf16_ || !text) {
            return offset;
        }
        // With UTF-16 offsets and the text a, U+1F600, b: offset 3 passes a (1 unit) and U+1F600
        // (2 units) and gives 2; offset 2, inside the pair, also gives 2; offset 5 runs out at 4
        // units after three code points and gives 4.
        std::int64_t index = 0;
        for (std::int64_t units = 0; units < offset; ++index) {
            if (index >= static_cast<std::int64_t>(text->size())) {
                return index + (offset - units); // beyond the text: as far beyond
            }
            units += (*text)[index].value > 0xFFFF ? 2 : 1;
        }
        return index;
    }

    // Follows a code point of the host down to the element that holds it.
    Endpoint follow(EditorNode& host, std::int64_t offset, Kind kind) {
        Endpoint point{{}, offset};
        EditorNode* node = &host;
        std::unique_ptr<EditorNode> owned;
        while (point.path.size() < depthLimit) {
            const auto* text = textOf(*node, point.path);
            // An end sits after its last character, so it stands for the U+FFFC before it; a start
            // or caret looks at the one at its offset.
            std::int64_t at = kind == Kind::end ? point.offset - 1 : point.offset;
            if (!text || at < 0 || at >= static_cast<std::int64_t>(text->size()) ||
                (*text)[at].value != embedded) {
                break;
            }
            int ordinal = static_cast<int>(
                std::count_if(text->begin(), text->begin() + at,
                              [](const CodePoint& c) { return c.value == embedded; }));
            auto child = node->child(ordinal);
            if (!child) {
                break;
            }
            // Inside the child, a caret follows its caret, a start the lower selection end and an
            // end the higher; when the child gives none, the endpoint stays on the U+FFFC in the
            // parent.
            std::optional<std::int64_t> inner;
            if (kind == Kind::caret) {
                inner = child->caret();
            } else if (auto selection = child->selection()) {
                auto [from, to] = std::minmax(selection->first, selection->second);
                inner = kind == Kind::start ? from : to;
            }
            if (!inner || *inner < 0) {
                break;
            }
            point.path.push_back(ordinal);
            point.offset = indexOf(*child, point.path, *inner);
            owned = std::move(child);
            node = owned.get();
        }
        return point;
    }

    // A break asked for by a block is written only once text follows and only if the output does
    // not already end in one, so empty blocks add nothing; it counts one UTF-16 unit.
    void breakLine() {
        if (pendingBreak_ && !out_.empty() && out_.back() != '\n') {
            out_ += '\n';
            ++units_;
        }
        pendingBreak_ = false;
    }

    // Runs before each character and once at each text's end; an endpoint takes its first match,
    // after any pending break, so one at a block's start counts from the new line.
    void note(const Path& path, std::int64_t offset) {
        for (int i = 0; i < 2; ++i) {
            if (wanted_[i] && !found_[i] && wanted_[i]->offset == offset &&
                wanted_[i]->path == path) {
                breakLine();
                found_[i] = units_;
            }
        }
    }

    void expand(EditorNode& node, Path& path) {
        if (visited_ >= budget_ || outOfTime_() || path.size() >= depthLimit) {
            complete_ = false;
            return;
        }
        ++visited_;
        const auto* text = textOf(node, path);
        if (!text) {
            complete_ = false;
            return;
        }
        int ordinal = 0;
        bool afterWide = false;
        for (std::size_t i = 0; i < text->size(); ++i) {
            note(path, static_cast<std::int64_t>(i));
            const CodePoint& c = (*text)[i];
            if (c.value == embedded) {
                auto child = node.child(ordinal);
                // The ordinal advances even without a child, so later U+FFFC keep their own
                // children and paths.
                path.push_back(ordinal++);
                if (child) {
                    bool block = child->isBlock();
                    if (block) {
                        pendingBreak_ = true;
                    }
                    expand(*child, path);
                    // After the child, a block leaves a break pending for what follows; an inline
                    // child keeps whatever its content left pending.
                    pendingBreak_ = pendingBreak_ || block;
                }
                path.pop_back();
                afterWide = false;
                continue;
            }
            // The filler is dropped from the output only, so i still counts it and endpoint
            // offsets, which include fillers, keep matching.
            if (fillers_ && afterWide && c.value == filler) {
                afterWide = false;
                continue;
            }
            breakLine();
            out_ += c.bytes;
            afterWide = c.value > 0xFFFF;
            units_ += afterWide ? 2 : 1;
        }
        note(path, static_cast<std::int64_t>(text->size()));
    }

    bool fillers_;
    bool utf16_;
    int budget_;
    const std::function<bool()>& outOfTime_;
    std::map<Path, std::optional<std::vector<CodePoint>>> texts_;
    std::deque<std::string> raw_;
    std::optional<std::int64_t> found_[2];
    const Endpoint* wanted_[2] = {nullptr, nullptr};
    std::string out_;
    std::int64_t units_ = 0;
    bool pendingBreak_ = false;
    bool complete_ = true;
    int visited_ = 0;
};

} // namespace

EditorText readEditor(EditorNode& host, bool geckoFillers, int elementBudget,
                      const std::function<bool()>& outOfTime, bool utf16Offsets) {
    return Reader(geckoFillers, elementBudget, outOfTime, utf16Offsets).read(host);
}

} // namespace pluvo::helper::atspi
