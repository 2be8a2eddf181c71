// The lifecycle suite over this folder's rows of the block registry.
#include "common/lifecycle.hpp"
#include "registry/primitives.hpp"

namespace {

INSTANTIATE_TEST_SUITE_P(Primitives, BlockLifecycle,
                         ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::primitives_blocks())),
                         qn_test::row_name);

}  // namespace
