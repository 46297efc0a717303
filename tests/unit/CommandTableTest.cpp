// The decoder against the table of command lines that the protocol schema is also held to.
#include "pluvo/core/Messages.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#ifndef PLUVO_COMMAND_TABLE
#error "PLUVO_COMMAND_TABLE names tests/protocol/command-lines.txt"
#endif

TEST(CommandTable, TheDecoderTakesExactlyTheRowsMarkedPlus) {
    std::ifstream table(PLUVO_COMMAND_TABLE);
    ASSERT_TRUE(table) << PLUVO_COMMAND_TABLE;
    std::string row;
    int rows = 0;
    int number = 0;
    while (std::getline(table, row)) {
        ++number;
        if (row.empty() || row.front() == '#') {
            continue;
        }
        ASSERT_TRUE(row.size() > 2 && (row[0] == '+' || row[0] == '-') && row[1] == ' ')
            << "line " << number << " is not a row: " << row;
        const bool taken = row[0] == '+';
        EXPECT_EQ(pluvo::core::decodeCommand(row.substr(2)).has_value(), taken)
            << "line " << number << ": " << row;
        ++rows;
    }
    EXPECT_GT(rows, 0);
}
