// The lifecycle suite over this folder's rows of the block registry.
#include "common/lifecycle.hpp"
#include "registry/spectral.hpp"

namespace {

INSTANTIATE_TEST_SUITE_P(Spectral, BlockLifecycle,
                         ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::spectral_blocks())),
                         qn_test::row_name);

}  // namespace
