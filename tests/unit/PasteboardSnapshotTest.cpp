#include "pluvo/core/PasteboardSnapshot.hpp"

#include "MemoryPasteboard.hpp"

#include <gtest/gtest.h>

using namespace pluvo::core;
using pluvo::testing::dataItem;
using pluvo::testing::LazyData;
using pluvo::testing::MemoryPasteboard;

namespace {

using Entry = std::map<std::string, Bytes>;

// What is on the pasteboard, read the way a snapshot reads it.
PasteboardSnapshot onBoard(MemoryPasteboard& board) {
    PasteboardSnapshot result;
    for (const auto& item : board.items()) {
        Entry entry;
        for (const auto& type : item->types()) {
            if (auto data = item->dataForType(type)) {
                entry.emplace(type, *data);
            }
        }
        result.push_back(entry);
    }
    return result;
}

} // namespace

TEST(PasteboardSnapshot, EmptyPasteboardGivesEmptySnapshotAndRestoresEmptyWithNewCount) {
    MemoryPasteboard board;
    EXPECT_TRUE(contents(board).empty());

    board.itemsUnknown = true;
    EXPECT_TRUE(contents(board).empty()) << "an absent answer counts as no items";

    board.writeByOther({dataItem({{"text/plain", "old"}})});
    auto before = board.changeCount();
    restore({}, board);
    EXPECT_TRUE(board.items().empty());
    EXPECT_GT(board.changeCount(), before);
    EXPECT_EQ(board.calls.back(), "clearContents") << "nothing is written for an empty snapshot";
}

TEST(PasteboardSnapshot, ItemsComeBackInOrderWithTheSameTypesAndBytes) {
    MemoryPasteboard board;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    board.writeByOther({
        dataItem({{"text/plain;charset=utf-8", "one"}, {"text/html", "<b>one</b>"}}),
        dataItem({{"image/png", big}, {"org.nspasteboard.ConcealedType", ""}}),
        dataItem({{"text/uri-list", "file:///tmp/a\r\n"}, {"x-empty", ""}}),
    });
    PasteboardSnapshot snapshot = contents(board);
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[1].at("image/png").size(), big.size());
    EXPECT_TRUE(snapshot[1].contains("org.nspasteboard.ConcealedType"))
        << "marker types are data like any other";
    EXPECT_TRUE(snapshot[2].contains("x-empty")) << "empty data is data, not absent data";

    board.writeByOther({dataItem({{"text/plain", "someone else"}})});
    restore(snapshot, board);
    EXPECT_EQ(onBoard(board), snapshot);
    for (const auto& item : board.items()) {
        for (const auto& type : item->types()) {
            EXPECT_FALSE(item->isPromised(type)) << "restored items are plain data";
        }
    }
}

TEST(PasteboardSnapshot, ReadsLazilyProvidedDataAndDropsWhatCannotBeRead) {
    MemoryPasteboard board;
    // The middle item's owner gives nothing for any type; the last one only for one type.
    LazyData nothing([](const std::string&) { return std::nullopt; });
    LazyData some([](const std::string& type) -> std::optional<std::string> {
        if (type == "text/html") {
            return "<i>late</i>";
        }
        return std::nullopt;
    });
    auto unreadable = std::make_shared<PasteboardItem>();
    unreadable->setDataProvider(&nothing, {"image/png", "text/plain"});
    auto partly = std::make_shared<PasteboardItem>();
    partly->setDataProvider(&some, {"text/html", "image/bmp"});
    board.writeByOther({dataItem({{"a", "1"}}), unreadable, partly});

    PasteboardSnapshot snapshot = contents(board);
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_TRUE(snapshot[1].empty());
    EXPECT_EQ(snapshot[2], (Entry{{"text/html", Bytes("<i>late</i>")}}));
    EXPECT_EQ(nothing.requests, 2);

    restore(snapshot, board);
    ASSERT_EQ(board.items().size(), 2u) << "the unreadable item is left out, the order kept";
    EXPECT_EQ(onBoard(board), (PasteboardSnapshot{snapshot[0], snapshot[2]}));
}
