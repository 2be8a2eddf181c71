// The lifecycle suite over this folder's rows of the block registry.
#include "common/lifecycle.hpp"
#include "registry/rate_converter.hpp"

namespace {

INSTANTIATE_TEST_SUITE_P(RateConverter, BlockLifecycle,
                         ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::rate_converter_blocks())),
                         qn_test::row_name);

}  // namespace
