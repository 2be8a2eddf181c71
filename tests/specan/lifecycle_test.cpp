// The lifecycle suite over this folder's rows of the block registry.
#include "common/lifecycle.hpp"
#include "registry/specan.hpp"

namespace {

INSTANTIATE_TEST_SUITE_P(Specan, BlockLifecycle,
                         ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::specan_blocks())),
                         qn_test::row_name);

}  // namespace
