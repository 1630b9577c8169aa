// Rows of the tests' tables of cases. Each row has a name; it names the test
// instance made from it, and is what GoogleTest prints for the row, so that a
// failure (and CTest's list) says which row it was.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace test_support {

struct NamedRow {
    const char *name;
};

template <std::derived_from<NamedRow> Row>
std::ostream &operator<<(std::ostream &out, const Row &row)
{
    return out << row.name;
}

struct RowName {
    template <std::derived_from<NamedRow> Row>
    std::string operator()(const testing::TestParamInfo<Row> &row) const
    {
        return row.param.name;
    }
};

} // namespace test_support
