// Names of parameterised test cases, for INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qtest {

// Names each instantiated case after its `label`.
struct LabelOf {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
        return c.param.label;
    }
};
inline constexpr LabelOf labelOf{};

}  // namespace qtest
